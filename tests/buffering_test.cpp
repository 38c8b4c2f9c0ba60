// The stream's own buffering decides when bytes reach the file: one write
// for the whole output to a pipe, one per line to a terminal.
#include "spawn_arglines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct buffering_case {
	const char *name;
	sink out;
	int writes;
};

void PrintTo(const buffering_case &c, std::ostream *os) { *os << c.name; }

class buffering : public testing::TestWithParam<buffering_case> {};

TEST_P(buffering, writes_per_run)
{
	if (const std::string why = untraceable(); !why.empty())
		GTEST_SKIP() << why;
	options opt;
	opt.out = GetParam().out;
	const traced_result t = spawn_traced({"arglines", "a", "b", "c"}, "write,writev", "", opt);

	EXPECT_EQ(t.run.out, "a\nb\nc\n");
	EXPECT_EQ(ending(t.run), "exit 0") << t.run.err;
	EXPECT_EQ(std::count_if(t.calls.begin(), t.calls.end(),
				[](const syscall_record &c) { return c.fd == 1; }),
		  GetParam().writes);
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
