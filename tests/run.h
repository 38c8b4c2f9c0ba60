// The one way the tests start arglines: an exact argument vector, no shell,
// and everything the program wrote captured.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What the program's standard output is.
enum class sink {
	pipe,        // a pipe that the helper drains
	closed,      // descriptor 1 not open at all
	full,        // /dev/full: every write fails with ENOSPC
	terminal,    // a pseudo-terminal in raw mode, drained like the pipe
	broken_pipe, // a pipe whose reader has gone before the program starts
	nonblocking_pipe, // a pipe whose shared write end is O_NONBLOCK, drained slowly
};

struct options {
	sink out = sink::pipe;
	// SIGPIPE is reset to its default in the child unless this is set.
	bool ignore_sigpipe = false;
	// Commands put in front of the program, e.g. strace and its flags:
	// the program then runs as wrapper..., path, argv[1]...
	std::vector<std::string> wrapper;
	// Size of each read of standard output.
	std::size_t read_size = 65536;
	// Called after each read of standard output with the child's pid and
	// the bytes read so far; returning false closes the reading end.
	std::function<bool(pid_t, std::size_t)> on_read;
};

struct result {
	std::string out;
	std::string err;
	int status = 0; // as waitpid gives it
};

// The built program's path.
extern const char *const arglines_path;

// Runs arglines with exactly `argv` as its argument vector (argv[0] included;
// an empty vector is passed as one) and the test's own environment.
result run(const std::vector<std::string> &argv, const options &opt = {});

// How the run ended, as "exit N" or "signal N": one value to compare, and
// readable where a test fails.
std::string ending(const result &r);

// The output expected for `args`: each one followed by a newline.
std::string lines(const std::vector<std::string> &args);
