// When output is lost, arglines says so once and exits 1, and what it wrote
// is a prefix of its output; where nothing is lost it says nothing and exits 0.
#include "spawn_arglines.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct fault_case {
	const char *name;
	sink out;
	bool ignore_sigpipe;
	std::vector<std::string> argv;
	std::string err;    // exactly what goes to standard error
	std::string ending; // as ending() says it
};

const std::vector<fault_case> fault_cases = {
	{"full_device", sink::full, false, {"arglines", "x"},
	 "arglines: write error: No space left on device\n", "exit 1"},
	// Output far larger than the buffer: many writes fail, one line says so.
	{"full_device_many_writes", sink::full, false, numbered(100000),
	 "arglines: write error: No space left on device\n", "exit 1"},
	{"full_device_nothing_to_write", sink::full, false, {"arglines"}, "", "exit 0"},
	{"closed_with_arguments", sink::closed, false, {"arglines", "a", "b"},
	 "arglines: write error: Bad file descriptor\n", "exit 1"},
	{"closed_with_empty_argument", sink::closed, false, {"arglines", ""},
	 "arglines: write error: Bad file descriptor\n", "exit 1"},
	{"closed_without_arguments", sink::closed, false, {"arglines"}, "", "exit 0"},
	{"closed_empty_vector", sink::closed, false, {}, "", "exit 0"},
	{"reader_gone_sigpipe_default", sink::broken_pipe, false, {"arglines", "a"}, "",
	 "signal " + std::to_string(SIGPIPE)},
	{"reader_gone_sigpipe_ignored", sink::broken_pipe, true, {"arglines", "a"},
	 "arglines: write error: Broken pipe\n", "exit 1"},
	{"reader_gone_sigpipe_ignored_many_writes", sink::broken_pipe, true, numbered(100000),
	 "arglines: write error: Broken pipe\n", "exit 1"},
	{"reader_gone_nothing_to_write", sink::broken_pipe, false, {"arglines"}, "", "exit 0"},
	// A pipe that a parent made non-blocking fills and fails with EAGAIN,
	// then takes writes again once the reader catches up: no later line
	// may follow the one that was lost.
	{"nonblocking_pipe_filled", sink::nonblocking_pipe, false, numbered(100000),
	 "arglines: write error: Resource temporarily unavailable\n", "exit 1"},
};

// Test names say which case it is; the bytes would say nothing.
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class fault : public testing::TestWithParam<fault_case> {};

TEST_P(fault, reports_lost_output_once)
{
	const fault_case &c = GetParam();
	options opt;
	opt.out = c.out;
	opt.ignore_sigpipe = c.ignore_sigpipe;
	// Slower than the writer: a pipe that it filled drains while it runs.
	opt.read_size = 64;
	const result r = spawn(c.argv, opt);
	EXPECT_TRUE(lines_of(c.argv).starts_with(r.out))
		<< r.out.size() << " bytes are not a prefix of the output";
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(ending(r), c.ending) << r.note;
}

INSTANTIATE_TEST_SUITE_P(cases, fault, testing::ValuesIn(fault_cases),
			 [](const auto &p) { return std::string(p.param.name); });

// The same faults, and those of a file that fails at close, made by strace
// at one chosen system call of the program's on standard output: each write
// in turn, the close, and the calls that ask what stdout is.

// The diagnostic for `error` in the words of the program's C library.
std::string report(int error)
{
#ifdef ARGLINES_MUSL
	if (error == EIO)
		return "arglines: write error: I/O error\n";
	if (error == EDQUOT)
		return "arglines: write error: Quota exceeded\n";
#endif
	return "arglines: write error: " + std::string(std::strerror(error)) + "\n";
}

struct injected_case {
	const char *name;
	// The system calls that one fails of, as strace names them; "?" marks
	// one that this architecture may not have.
	const char *calls;
	int nth;           // which of them on stdout fails, from 1; -1 the last
	int error;
	std::vector<std::string> argv;
	sink out;
	std::string err;
	std::string ending;
};

const char *const stat_calls = "?fstat,?fstat64,?newfstatat,?fstatat64,?statx";

// Whether `name` is one of `calls`.
bool among(const std::string &name, const std::string &calls)
{
	std::istringstream in(calls);
	for (std::string c; std::getline(in, c, ',');)
		if (c == name || c == "?" + name)
			return true;
	return false;
}

// Long enough for several blocks of the stream's buffer.
const std::vector<std::string> long_vector = numbered(5000);

const std::vector<injected_case> injected_cases = {
	// Network and FUSE file systems report a failed write-back at close.
	{"close_eio", "close", 1, EIO, {"arglines", "a", "", "b"}, sink::pipe, report(EIO), "exit 1"},
	{"close_enospc", "close", 1, ENOSPC, long_vector, sink::pipe, report(ENOSPC), "exit 1"},
	{"close_edquot", "close", 1, EDQUOT, {"arglines", "a"}, sink::pipe, report(EDQUOT), "exit 1"},
	{"first_write_eio", "write,writev", 1, EIO, {"arglines", "a", "b"}, sink::pipe, report(EIO), "exit 1"},
	{"third_write_enospc", "write,writev", 3, ENOSPC, long_vector, sink::pipe, report(ENOSPC), "exit 1"},
	{"second_write_eagain", "write,writev", 2, EAGAIN, long_vector, sink::pipe, report(EAGAIN), "exit 1"},
	{"last_write_eio", "write,writev", -1, EIO, long_vector, sink::pipe, report(EIO), "exit 1"},
	{"first_write_eio_terminal", "write,writev", 1, EIO, {"arglines", "a", "b"}, sink::terminal, report(EIO), "exit 1"},
	// Asking what stdout is may fail; the stream then buffers as it can and
	// nothing is lost.
	{"ioctl_eio_terminal", "ioctl", 1, EIO, {"arglines", "a", "b"}, sink::terminal, "", "exit 0"},
	{"fstat_eio", stat_calls, 1, EIO, long_vector, sink::pipe, "", "exit 0"},
	{"fstat_eio_terminal", stat_calls, 1, EIO, {"arglines", "a", "b"}, sink::terminal, "", "exit 0"},
};

void PrintTo(const injected_case &c, std::ostream *os) { *os << c.name; }

class injected : public testing::TestWithParam<injected_case> {};

TEST_P(injected, loses_nothing_unreported)
{
	const injected_case &c = GetParam();
	if (const std::string why = untraceable(); !why.empty())
		GTEST_SKIP() << why;
	options opt;
	opt.out = c.out;

	// Which call to fail, and what was written before it, from a run
	// without the fault: the calls differ between C libraries, and the
	// dynamic loader makes some of its own.
	const traced_result plain = spawn_traced(c.argv, std::string(c.calls) + ",write,writev", "", opt);
	ASSERT_EQ(ending(plain.run), "exit 0") << plain.run.err;
	std::vector<std::size_t> on_stdout;
	for (std::size_t i = 0; i < plain.calls.size(); ++i)
		if (plain.calls[i].fd == 1 && among(plain.calls[i].name, c.calls))
			on_stdout.push_back(i);
	if (on_stdout.empty() && c.ending == "exit 0")
		GTEST_SKIP() << "this C library makes no " << c.calls << " call on stdout";
	ASSERT_GE(on_stdout.size(), c.nth < 0 ? 1 : static_cast<std::size_t>(c.nth))
		<< "the program made only " << on_stdout.size() << " " << c.calls << " calls on stdout";
	const std::size_t target = c.nth < 0 ? on_stdout.back() : on_stdout[static_cast<std::size_t>(c.nth) - 1];
	const std::string name = plain.calls[target].name;
	std::size_t when = 0;
	std::size_t written = 0;
	for (std::size_t i = 0; i <= target; ++i) {
		when += static_cast<std::size_t>(plain.calls[i].name == name);
		if (i < target && plain.calls[i].fd == 1 && plain.calls[i].name.starts_with("write"))
			written += static_cast<std::size_t>(plain.calls[i].ret);
	}

	const traced_result t = spawn_traced(
		c.argv, name, name + ":error=" + std::to_string(c.error) + ":when=" + std::to_string(when), opt);
	ASSERT_EQ(std::count_if(t.calls.begin(), t.calls.end(), [](const syscall_record &r) { return r.injected; }), 1)
		<< "strace did not fail exactly one " << name;
	const std::string all = lines_of(c.argv);
	// A failure that reaches the status loses only what follows the last
	// good write: the reader has an exact prefix, with no gap.
	EXPECT_TRUE(t.run.out == (c.ending == "exit 0" ? all : all.substr(0, written)))
		<< t.run.out.size() << " bytes written; expected " << (c.ending == "exit 0" ? all.size() : written)
		<< " (" << name << " #" << when << " failed)";
	EXPECT_EQ(t.run.err, c.err);
	EXPECT_EQ(ending(t.run), c.ending);
}

INSTANTIATE_TEST_SUITE_P(cases, injected, testing::ValuesIn(injected_cases),
			 [](const auto &p) { return std::string(p.param.name); });

} // namespace
