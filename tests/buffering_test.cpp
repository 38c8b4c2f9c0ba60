// The stream's own buffering decides when bytes reach the file: one write
// for the whole output to a pipe, one per line to a terminal.
#include "spawn_arglines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Write system calls on descriptor 1, as strace logged them.
int stdout_writes(const std::string &log)
{
	std::istringstream in(log);
	int n = 0;
	for (std::string line; std::getline(in, line);)
		if (line.find("write(1,") != std::string::npos || line.find("writev(1,") != std::string::npos)
			++n;
	return n;
}

struct buffering_case {
	const char *name;
	sink out;
	int writes;
};

void PrintTo(const buffering_case &c, std::ostream *os) { *os << c.name; }

class buffering : public testing::TestWithParam<buffering_case> {};

TEST_P(buffering, writes_per_run)
{
	const std::string strace = ARGLINES_STRACE;
	// Empty where the build found no strace.
	// cppcheck-suppress knownConditionTrueFalse
	if (strace.empty())
		GTEST_SKIP() << "strace is not installed";
	if (launched())
		GTEST_SKIP() << "strace would count the launcher's writes";
#ifdef ARGLINES_SANITIZE
	GTEST_SKIP() << "LeakSanitizer cannot run under ptrace";
#endif
	char log_path[] = "/tmp/arglines-strace-XXXXXX";
	const int fd = mkstemp(log_path);
	ASSERT_GE(fd, 0);
	close(fd);

	options opt;
	opt.out = GetParam().out;
	opt.wrapper = {strace, "-f", "-qq", "-e", "trace=write,writev", "-o", log_path};
	const result r = spawn({"arglines", "a", "b", "c"}, opt);
	std::ifstream in(log_path);
	std::stringstream log;
	log << in.rdbuf();
	unlink(log_path);

	EXPECT_EQ(r.out, "a\nb\nc\n");
	EXPECT_EQ(ending(r), "exit 0") << r.err;
	EXPECT_EQ(stdout_writes(log.str()), GetParam().writes) << log.str();
}

#ifdef ARGLINES_MUSL
// musl writes the first line at once while it finds out what stdout is.
constexpr int pipe_writes = 2;
#else
constexpr int pipe_writes = 1;
#endif

INSTANTIATE_TEST_SUITE_P(cases, buffering,
			 testing::Values(buffering_case{"pipe", sink::pipe, pipe_writes},
					 buffering_case{"terminal", sink::terminal, 3}),
			 [](const auto &p) { return std::string(p.param.name); });

} // namespace
