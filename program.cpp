// arglines: write each argument as a line of its own on standard output.
// The manual page, arglines.1, says exactly what a run writes and how it ends.
//
// Start-up is nearly the whole cost of a run, so main does the job and no
// more: one puts per argument through stdio's default buffering, no early
// flush, and one check of the stream at the end that alone sets the status.
// Only the C headers: the same file builds against musl, whose headers the
// C++ wrappers cannot sit on.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char *argv[])
{
	// The stream drops the block that failed, and a later write may
	// succeed (a non-blocking pipe that drains): stop at the first failure
	// so that what was written stays a prefix.  The error indicator stays
	// set for the check below.
	for (int i = 1; i < argc; ++i)
		if (puts(argv[i]) == EOF)
			break;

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
