// arglines: write each argument as a line of its own on standard output.
//
// Every argument after the program's own name is data, written byte for byte
// and followed by one newline; there are no options, and an argument count of
// zero writes nothing.  The lines go through stdio with its default
// buffering, line-buffered on a terminal and fully buffered otherwise, and
// are never flushed early: into a pipe or file a run costs its start-up and
// one write, so nothing else happens between exec and exit.
//
// A failed write is never reported as success.  Status 0 means that every
// byte reached standard output; otherwise one line on standard error names
// the error and the status is 1.  The inherited SIGPIPE disposition is left
// alone, so under the default one a reader that has gone ends the run.
//
// Only the C headers: the same file builds against musl, whose headers the
// C++ wrappers cannot sit on.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char *argv[])
{
	// A failed puts leaves the stream's error indicator set and the
	// remaining arguments are still handed over; the check below sees it.
	for (int i = 1; i < argc; ++i)
		(void)puts(argv[i]);

	// Most failures surface only when the buffer goes out, so write it out
	// here, where the status can still tell.  Closing catches a file
	// system that reports the error at close.  EBADF from the close means
	// that standard output was never open, which loses nothing when there
	// was nothing to write.
	if (fflush(stdout) == 0 && ferror(stdout) == 0 &&
	    (fclose(stdout) == 0 || errno == EBADF))
		exit(EXIT_SUCCESS);

	// errno is still the one that the failed write left.
	(void)fprintf(stderr, "arglines: write error: %s\n", strerror(errno));
	exit(EXIT_FAILURE);
}
