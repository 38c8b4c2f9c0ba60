// What arglines writes: each argument, byte for byte, then one newline.
#include "run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct output_case {
	const char *name;
	std::vector<std::string> args; // after the program's name
	std::string expected;
};

std::string every_byte()
{
	std::string s;
	for (int b = 1; b <= 0xFF; ++b)
		s += static_cast<char>(b);
	return s;
}

std::vector<std::string> numbered(int n)
{
	std::vector<std::string> v;
	v.reserve(static_cast<std::size_t>(n));
	for (int i = 0; i < n; ++i)
		v.push_back(std::to_string(i * 7919 % n));
	return v;
}

std::vector<output_case> output_cases()
{
	const std::string bytes = every_byte();
	const std::string bad_utf8 = "\xC3\x28 \xA0\xA1 \xE2\x82 \xF0\x28\x8C\xBC \xFF\xFE \xC0\xAF";
	return {
		{"no_arguments", {}, ""},
		{"one", {"one"}, "one\n"},
		{"empty_among_others", {"a", "", "b c"}, "a\n\nb c\n"},
		{"only_empty", {"", ""}, "\n\n"},
		{"option_like", {"-n", "-e", "--", "-", "--help", "-E"}, "-n\n-e\n--\n-\n--help\n-E\n"},
		{"embedded_newline", {"two\nlines", "x\n", "\n"}, "two\nlines\nx\n\n\n\n"},
		{"blanks_and_tabs", {" lead", "trail ", "a\tb", "\t", "  "}, " lead\ntrail \na\tb\n\t\n  \n"},
		{"backslashes_and_percents", {"a\\nb", "%s", "%%", "\\c"}, "a\\nb\n%s\n%%\n\\c\n"},
		{"every_byte", {bytes}, bytes + "\n"},
		{"invalid_utf8", {bad_utf8, "\x80"}, bad_utf8 + "\n\x80\n"},
		{"order_of_many", numbered(5000), lines(numbered(5000))},
	};
}

// Test names say which case it is; the bytes would say nothing.
void PrintTo(const output_case &c, std::ostream *os) { *os << c.name; }

class output : public testing::TestWithParam<output_case> {};

// A terminal makes the stream line-buffered; the bytes stay the same.
TEST_P(output, to_a_pipe_and_a_terminal)
{
	std::vector<std::string> argv{"arglines"};
	argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
	for (const sink out : {sink::pipe, sink::terminal}) {
		SCOPED_TRACE(out == sink::pipe ? "pipe" : "terminal");
		options opt;
		opt.out = out;
		const result r = run(argv, opt);
		EXPECT_EQ(r.out, GetParam().expected);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(ending(r), "exit 0");
	}
}

INSTANTIATE_TEST_SUITE_P(cases, output, testing::ValuesIn(output_cases()),
			 [](const auto &p) { return std::string(p.param.name); });

TEST(vector, empty_vector_writes_nothing)
{
	const result r = run({});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ending(r), "exit 0");
}

// The kernel copies the path, every argument and environment string, and
// a pointer for each, into its budget of sysconf(_SC_ARG_MAX) bytes.
TEST(vector, close_to_the_system_limit)
{
	std::size_t budget = static_cast<std::size_t>(sysconf(_SC_ARG_MAX));
	std::size_t used = std::strlen(arglines_path) + 1 + sizeof("arglines") + 3 * sizeof(char *);
	for (char **e = environ; *e != nullptr; ++e)
		used += std::strlen(*e) + 1 + sizeof(char *);
	const std::size_t slack = 4096;
	ASSERT_GT(budget, used + slack);
	budget -= used + slack;

	std::vector<std::string> argv{"arglines"};
	std::size_t n = 0;
	while (budget > 0) {
		// Lengths vary from 0 to 4000 so that no buffer size lines up.
		std::size_t len = n * 2654435761U % 4001;
		if (len + 1 + sizeof(char *) > budget)
			len = budget > 1 + sizeof(char *) ? budget - 1 - sizeof(char *) : 0;
		std::string a(len, ' ');
		for (std::size_t i = 0; i < len; ++i)
			a[i] = static_cast<char>('!' + (n + i) % 94);
		argv.push_back(a);
		budget -= std::min(budget, len + 1 + sizeof(char *));
		++n;
	}
	const result r = run(argv);
	EXPECT_EQ(r.out.size(), lines({argv.begin() + 1, argv.end()}).size());
	EXPECT_TRUE(r.out == lines({argv.begin() + 1, argv.end()})) << "output differs";
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ending(r), "exit 0");
}

} // namespace
