// Output under load and interruption: nothing lost, nothing reported twice.
#include "spawn_arglines.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(load, writer_stopped_and_continued_loses_nothing)
{
	const std::vector<std::string> argv = varied(1 << 20, 200, 1, 0);
	options opt;
	opt.read_size = 4093;
	bool stopped = false;
	opt.on_read = [&stopped](pid_t pid, std::size_t so_far) {
		// The flag lets the pause happen once. Past 100000 bytes of about a million, more is left
		// than a default 64 KiB pipe holds, so the writer is stopped mid-output.
		if (!stopped && so_far > 100000) {
			stopped = true;
			kill(pid, SIGSTOP);
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			kill(pid, SIGCONT);
		}
		return true;
	};
	const result r = spawn(argv, opt);
	// Without this the test would pass even if the output ended before any pause.
	EXPECT_TRUE(stopped);
	EXPECT_TRUE(r.out == lines_of(argv)) << r.out.size() << " bytes came out";
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ending(r), "exit 0");
}

TEST(load, many_writers_at_once_drained_in_odd_reads)
{
	constexpr unsigned instances = 48;
	std::vector<std::future<bool>> done;
	// All futures are stored before the first get, and launch::async forces a thread for each, so
	// the writers overlap.
	for (unsigned k = 0; k < instances; ++k)
		done.push_back(std::async(std::launch::async, [k] {
			const std::vector<std::string> argv = varied(150000, 200, 1, k);
			options opt;
			opt.read_size = 2 * (k % 10) + 7 + 100 * (k % 3); // 7 to 225, all odd
			const result r = spawn(argv, opt);
			return r.out == lines_of(argv) && r.err.empty() && ending(r) == "exit 0";
		}));
	for (unsigned k = 0; k < instances; ++k)
		EXPECT_TRUE(done[k].get()) << "instance " << k;
}

TEST(load, reader_closing_after_first_line_ends_writer_by_sigpipe)
{
	const std::vector<std::string> argv = varied(1 << 20, 200, 1, 1);
	options opt;
	opt.read_size = 64;
	opt.on_read = [](pid_t, std::size_t) { return false; };
	const result r = spawn(argv, opt);
	// The first line and its newline must fit in what was read before the close, so this depends
	// on read_size and on the vector.
	EXPECT_EQ(r.out.substr(0, argv[1].size() + 1), argv[1] + "\n");
	// The signal ends the writer inside its write, before main can print a diagnostic.
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ending(r), "signal " + std::to_string(SIGPIPE));
}

} // namespace
