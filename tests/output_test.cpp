// What arglines writes: each argument, byte for byte, then one newline.
#include "spawn_arglines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct output_case {
	const char *name;
	std::vector<std::string> argv;
	std::string expected;
};

std::string every_byte()
{
	std::string s;
	for (int b = 1; b <= 0xFF; ++b)
		s += static_cast<char>(b);
	return s;
}

std::vector<output_case> output_cases()
{
	const std::string bytes = every_byte();
	const std::string bad_utf8 = "\xC3\x28 \xA0\xA1 \xE2\x82 \xF0\x28\x8C\xBC \xFF\xFE \xC0\xAF";
	return {
		{"no_arguments", {"arglines"}, ""},
		{"one", {"arglines", "one"}, "one\n"},
		{"empty_among_others", {"arglines", "a", "", "b c"}, "a\n\nb c\n"},
		{"only_empty", {"arglines", "", ""}, "\n\n"},
		{"option_like", {"arglines", "-n", "-e", "--", "-", "--help", "-E"}, "-n\n-e\n--\n-\n--help\n-E\n"},
		{"embedded_newline", {"arglines", "two\nlines", "x\n", "\n"}, "two\nlines\nx\n\n\n\n"},
		{"blanks_and_tabs", {"arglines", " lead", "trail ", "a\tb", "\t", "  "}, " lead\ntrail \na\tb\n\t\n  \n"},
		{"backslashes_and_percents", {"arglines", "a\\nb", "%s", "%%", "\\c"}, "a\\nb\n%s\n%%\n\\c\n"},
		{"every_byte", {"arglines", bytes}, bytes + "\n"},
		{"invalid_utf8", {"arglines", bad_utf8, "\x80"}, bad_utf8 + "\n\x80\n"},
		{"order_of_many", numbered(5000), lines_of(numbered(5000))},
	};
}

// Test names say which case it is; the bytes would say nothing.
void PrintTo(const output_case &c, std::ostream *os) { *os << c.name; }

class output : public testing::TestWithParam<output_case> {};

// A terminal makes the stream line-buffered; the bytes stay the same.
TEST_P(output, to_a_pipe_and_a_terminal)
{
	for (const sink out : {sink::pipe, sink::terminal}) {
		SCOPED_TRACE(out == sink::pipe ? "pipe" : "terminal");
		options opt;
		opt.out = out;
		const result r = spawn(GetParam().argv, opt);
		EXPECT_EQ(r.out, GetParam().expected);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(ending(r), "exit 0");
	}
}

INSTANTIATE_TEST_SUITE_P(cases, output, testing::ValuesIn(output_cases()),
			 [](const auto &p) { return std::string(p.param.name); });

TEST(vector, empty_vector_writes_nothing)
{
	if (launched())
		GTEST_SKIP() << "a launcher cannot pass on an empty vector";
	const result r = spawn({});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ending(r), "exit 0");
}

// The kernel copies the file name and every argument and environment
// string, and charges 8 bytes for each argument and environment pointer
// whatever the program's word size, against sysconf(_SC_ARG_MAX).
TEST(vector, close_to_the_system_limit)
{
	constexpr std::size_t pointer = 8;
	// What exec gets before the arguments proper, and the file name.
	const std::vector<std::string> head = exec_vector({"arglines"});
	std::size_t used = std::accumulate(
		head.begin(), head.end(), program_words().front().size() + 1,
		[](std::size_t sum, const std::string &w) { return sum + w.size() + 1 + pointer; });
	for (char **e = environ; *e != nullptr; ++e)
		used += std::strlen(*e) + 1 + pointer;
	const std::size_t slack = 4096;
	const auto budget = static_cast<std::size_t>(sysconf(_SC_ARG_MAX));
	ASSERT_GT(budget, used + slack);

	// Lengths up to 4000, so that no buffer size lines up.
	const std::vector<std::string> argv = varied(budget - used - slack, 4000, 1 + pointer);
	const result r = spawn(argv);
	EXPECT_EQ(r.out.size(), lines_of(argv).size());
	EXPECT_TRUE(r.out == lines_of(argv)) << "output differs";
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ending(r), "exit 0");
}

} // namespace
