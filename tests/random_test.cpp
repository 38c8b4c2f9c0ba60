// Random argument vectors, compared byte for byte with the lines expected.
// The seed is printed; ARGLINES_TEST_SEED=N replays it.
#include "spawn_arglines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

std::uint64_t test_seed()
{
	// An empty value counts as unset; one that is not a number parses as 0, a fixed seed.
	if (const char *s = std::getenv("ARGLINES_TEST_SEED"); s != nullptr && *s != '\0')
		return std::strtoull(s, nullptr, 10);
	return std::random_device{}();
}

// Any byte but NUL, with the ones that tools like to interpret frequent.
char random_byte(std::mt19937_64 &gen)
{
	static constexpr char frequent[] = {'\n', '-', '\\', '%', ' ', '\t'};
	std::uniform_int_distribution<int> pick(0, 9);
	// Picks 0 to 3 out of 0 to 9, four in ten, take one of the six frequent bytes; the rest draw
	// from 1 to 255, which can hit those six too.
	if (pick(gen) < 4)
		return frequent[std::uniform_int_distribution<std::size_t>(0, sizeof frequent - 1)(gen)];
	return static_cast<char>(std::uniform_int_distribution<int>(1, 0xFF)(gen));
}

std::vector<std::string> random_vector(std::mt19937_64 &gen)
{
	std::vector<std::string> argv{"arglines"};
	const int count = std::uniform_int_distribution<int>(1, 40)(gen);
	for (int i = 0; i < count; ++i) {
		std::size_t len = std::uniform_int_distribution<std::size_t>(0, 300)(gen);
		// One argument in fifty is redrawn long, so about a third of the vectors hold one. 40000
		// stays below Linux's 128 KiB limit for a single string.
		if (std::uniform_int_distribution<int>(0, 49)(gen) == 0)
			len = std::uniform_int_distribution<std::size_t>(4000, 40000)(gen);
		std::string a(len, '\0');
		std::generate(a.begin(), a.end(), [&gen] { return random_byte(gen); });
		argv.push_back(a);
	}
	return argv;
}

TEST(random, vectors_come_out_byte_for_byte)
{
	const std::uint64_t seed = test_seed();
	std::cout << "seed " << seed << " (replay with ARGLINES_TEST_SEED=" << seed << ")\n";
	RecordProperty("seed", std::to_string(seed));
	// One generator runs through all the vectors, so vector n depends on the draws before it: a
	// replay has to start from the first, and an added or reordered draw changes what an old seed
	// gives.
	std::mt19937_64 gen(seed);
	for (int n = 0; n < 300; ++n) {
		const std::vector<std::string> argv = random_vector(gen);
		const result r = spawn(argv);
		ASSERT_TRUE(r.out == lines_of(argv))
			<< "vector " << n << " of seed " << seed << " came out differently";
		ASSERT_EQ(r.err, "") << "vector " << n << " of seed " << seed;
		ASSERT_EQ(ending(r), "exit 0") << "vector " << n << " of seed " << seed;
	}
}

} // namespace
