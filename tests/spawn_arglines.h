// The one way the tests start arglines: an exact argument vector, no shell,
// and everything the program wrote captured.
//
// ARGLINES_TEST_PROGRAM names another program to test than the one built
// beside the tests, and ARGLINES_TEST_LAUNCHER a command, split at blanks,
// put in front of it (an emulator, say).  ARGLINES_TEST_PROGRAM=- with a
// launcher means that the launcher starts arglines itself (a container
// runtime, whose image has it as its entrypoint): nothing names its path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What the program's standard output is.
enum class sink {
	pipe,             // a pipe that the helper drains
	closed,           // descriptor 1 not open at all
	full,             // /dev/full: every write fails with ENOSPC
	terminal,         // a pseudo-terminal in raw mode, drained like the pipe
	broken_pipe,      // a pipe whose reader has gone before the program starts
	nonblocking_pipe, // a pipe whose shared write end is O_NONBLOCK, read
	                  // from only once the program has met it full
};

struct options {
	sink out = sink::pipe;
	// SIGPIPE is reset to its default in the child unless this is set.
	bool ignore_sigpipe = false;
	// Commands put in front of the program, e.g. strace and its flags:
	// the program then runs as [launcher...] wrapper... path argv[1]...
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
	// What the helper saw of the run that a failed check should tell.
	std::string note;
};

// The words that start the program: the launcher's, if any, then its path.
const std::vector<std::string> &program_words();

// Whether a launcher stands in front of the program.  The argument vector
// is then the launcher's to pass on, so an empty one cannot be tested, nor
// can the program's system calls be counted.
bool launched();

// The vector that exec gets for a run with `argv`: `argv` itself, or the
// launcher's words, `wrapper`, the program's path and argv[1]...
std::vector<std::string> exec_vector(const std::vector<std::string> &argv,
				     const std::vector<std::string> &wrapper = {});

// Runs arglines with exactly `argv` as its argument vector (argv[0] included;
// an empty vector is passed as one) and the test's own environment.
result spawn(const std::vector<std::string> &argv, const options &opt = {});

// One system call as strace logged it.
struct syscall_record {
	std::string name;
	long fd = -1;  // the first argument, where it is a number
	long ret = -1; // what it returned
	bool injected = false;
};

struct traced_result {
	result run;
	std::vector<syscall_record> calls;
};

// Why the program's own system calls cannot be traced here (no strace, a
// launcher in front of it, the sanitizers), or "" where they can.
std::string untraceable();

// Runs arglines as spawn() does, under strace, logging the calls that
// `trace` names (strace's -e trace= list).  `inject`, unless empty, is
// strace's -e inject= argument, e.g. "close:error=5:when=2": the second
// close then fails with EIO instead of being made.
traced_result spawn_traced(const std::vector<std::string> &argv, const std::string &trace,
			   const std::string &inject = "", options opt = {});

// How the run ended, as "exit N" or "signal N": one value to compare, and
// readable where a test fails.
std::string ending(const result &r);

// What arglines should write for the vector `argv`: each argument after
// argv[0] followed by a newline.
std::string lines_of(const std::vector<std::string> &argv);

// "arglines" and then `n` different numbers in an order that is not
// theirs: a long vector whose every line can be told apart.
std::vector<std::string> numbered(std::size_t n);

// "arglines" and then arguments of lengths from 0 to `longest`, cycling
// through printable bytes, that cost `bytes` in all when each costs its
// length and `per_argument`.  `salt` gives another vector of the same kind.
std::vector<std::string> varied(std::size_t bytes, std::size_t longest, std::size_t per_argument,
				unsigned salt = 0);
