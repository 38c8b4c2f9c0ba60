// When output is lost, arglines says so once and exits 1, and what it wrote
// is a prefix of its output; where nothing is lost it says nothing and exits 0.
#include "spawn_arglines.h"

#include <gtest/gtest.h>
#include <signal.h>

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
	EXPECT_EQ(ending(r), c.ending);
}

INSTANTIATE_TEST_SUITE_P(cases, fault, testing::ValuesIn(fault_cases),
			 [](const auto &p) { return std::string(p.param.name); });

} // namespace
