// Whole runs of arglines against the floor and the peers: posix_spawn and
// wait4 of a program with a given argument vector, stdout to /dev/null.
// bench/README.md says how and why.
//
//   arglines_bench [benchmark flags] [--sweep=FILE] [NAME=PATH ...]
//
// Each NAME=PATH is an arglines build to time; with none, the one built
// beside this benchmark.  After the runs, a markdown table of the smallest
// and the largest workload goes to stdout, and the mean of every run, by
// bytes written, to FILE for a plot.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

struct program {
	std::string name;
	std::vector<std::string> prefix; // the path, then arguments before the data
	bool peer;
};

struct workload {
	std::string name;
	std::vector<std::string> args;
	int iterations; // runs per repetition
};

// Runs argv once with stdout on /dev/null; false where it failed.
bool run_once(char *const *argv, const posix_spawn_file_actions_t *actions)
{
	pid_t pid;
	if (posix_spawn(&pid, argv[0], actions, nullptr, argv, environ) != 0)
		return false;
	int status;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak resident memory in KiB of a run of argv through the launcher,
// which reports it on a pipe; -1 where that failed.
long peak_of(char *const *argv)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return -1;
	posix_spawn_file_actions_t with_pipe;
	posix_spawn_file_actions_init(&with_pipe);
	posix_spawn_file_actions_addopen(&with_pipe, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_adddup2(&with_pipe, fds[1], 3);
	const bool ok = run_once(argv, &with_pipe);
	posix_spawn_file_actions_destroy(&with_pipe);
	close(fds[1]);
	long kib = -1;
	if (read(fds[0], &kib, sizeof kib) != sizeof kib || !ok)
		kib = -1;
	close(fds[0]);
	return kib;
}

// The runs whose program failed, "workload/program": their rows are missing.
std::vector<std::string> failures;

void spawn_runs(benchmark::State &state, const program &prog, const workload &work)
{
	std::vector<std::string> words{ARGLINES_LAUNCH_PATH};
	words.insert(words.end(), prog.prefix.begin(), prog.prefix.end());
	words.insert(words.end(), work.args.begin(), work.args.end());
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	std::transform(words.begin(), words.end(), std::back_inserter(argv),
		       [](std::string &w) { return w.data(); });
	argv.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

	// Timed runs spawn the program itself; argv[0] is the launcher.
	while (state.KeepRunning())
		if (!run_once(argv.data() + 1, &actions)) {
			state.SkipWithError("the program failed");
			failures.push_back(work.name + "/" + prog.name);
			break;
		}
	long peak_kib = 0;
	for (int i = 0; i < 3; ++i)
		peak_kib = std::max(peak_kib, peak_of(argv.data()));
	posix_spawn_file_actions_destroy(&actions);
	state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
}

// Keeps each benchmark's figures for the table.
class collector : public benchmark::BenchmarkReporter {
public:
	struct figure {
		double micros;
		double peak_kib;
	};
	std::map<std::string, figure> figures; // "workload/program"

	bool ReportContext(const Context & /*context*/) override { return true; }
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			// The mean where there were repetitions, else the one run.
			if (run.run_type == Run::RT_Aggregate ? run.aggregate_name != "mean"
							      : run.repetitions > 1)
				continue;
			auto rss = run.counters.find("peak_rss_kib");
			figures[run.run_name.function_name] = {
				run.GetAdjustedRealTime(),
				rss == run.counters.end() ? 0.0 : rss->second.value};
		}
	}
};

std::string find_in_path(const char *name)
{
	const char *path = std::getenv("PATH");
	std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
	for (std::size_t at = 0; at <= dirs.size();) {
		std::size_t colon = std::min(dirs.find(':', at), dirs.size());
		std::string candidate = dirs.substr(at, colon - at) + "/" + name;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate;
		at = colon + 1;
	}
	return {};
}

// What a workload writes: each argument and its newline.
std::size_t bytes_written(const workload &w)
{
	return std::accumulate(w.args.begin(), w.args.end(), std::size_t{0},
			       [](std::size_t n, const std::string &a) { return n + a.size() + 1; });
}

std::string ratio(double a, double b)
{
	char s[32];
	(void)std::snprintf(s, sizeof s, "%.2f×", a / b);
	return s;
}

} // namespace

int main(int argc, char **argv)
{
	// Defaults first, so that flags given on the command line win.
	std::vector<char *> args{argv[0]};
	std::string interleave = "--benchmark_enable_random_interleaving=true";
	std::string repetitions = "--benchmark_repetitions=10";
	std::string aggregates = "--benchmark_report_aggregates_only=true";
	args.push_back(interleave.data());
	args.push_back(repetitions.data());
	args.push_back(aggregates.data());
	args.insert(args.end(), argv + 1, argv + argc);
	int count = static_cast<int>(args.size());
	benchmark::Initialize(&count, args.data());

	std::vector<program> programs{{"floor", {ARGLINES_FLOOR_PATH}, false}};
	std::string sweep_path;
	for (int i = 1; i < count; ++i) {
		const std::string arg = args[static_cast<std::size_t>(i)];
		if (arg.starts_with("--sweep=")) {
			sweep_path = arg.substr(8);
			continue;
		}
		const std::size_t eq = arg.find('=');
		if (eq == std::string::npos || arg[0] == '-') {
			(void)std::fprintf(stderr, "arglines_bench: not NAME=PATH: %s\n", arg.c_str());
			return 2;
		}
		programs.push_back({arg.substr(0, eq), {arg.substr(eq + 1)}, false});
	}
	if (programs.size() == 1)
		programs.push_back({"arglines (" ARGLINES_VARIANT ")", {ARGLINES_PATH}, false});
	if (access("/usr/bin/printf", X_OK) == 0)
		programs.push_back({"printf", {"/usr/bin/printf", "%s\n"}, true});
	if (std::string busybox = find_in_path("busybox"); !busybox.empty())
		programs.push_back({"busybox printf", {busybox, "printf", "%s\n"}, true});

	// Start-up, then lines of 32 bytes up to about 1.4 MB, within what
	// the kernel lets a vector hold.
	std::vector<workload> workloads{{"3 short arguments", {"a", "b", "c"}, 300}};
	for (const int n : {4, 32, 256, 2048, 8192, 24576, 42000}) {
		workload w{std::to_string(n) + " arguments of 32 bytes", {}, 0};
		for (int i = 0; i < n; ++i) {
			char a[33];
			(void)std::snprintf(a, sizeof a, "%032d", i * 7);
			w.args.emplace_back(a);
		}
		w.iterations = n < 512 ? 300 : n < 4096 ? 150 : n < 16384 ? 60 : 20;
		workloads.push_back(std::move(w));
	}

	for (const workload &w : workloads)
		for (const program &p : programs)
			benchmark::RegisterBenchmark((w.name + "/" + p.name).c_str(),
						     [&p, &w](benchmark::State &s) { spawn_runs(s, p, w); })
				->UseRealTime()
				->Unit(benchmark::kMicrosecond)
				->Iterations(w.iterations);

	collector figures;
	benchmark::RunSpecifiedBenchmarks(&figures);
	benchmark::Shutdown();

	std::printf("| workload | program | mean per run | vs. floor | vs. fastest peer | peak RSS |\n");
	std::printf("| --- | --- | ---: | ---: | ---: | ---: |\n");
	auto figure_of = [&figures](const workload &w, const program &p) {
		return figures.figures.find(w.name + "/" + p.name);
	};
	for (const workload *w : {&workloads.front(), &workloads.back()}) {
		auto at = [&](const program &p) { return figure_of(*w, p); };
		if (at(programs[0]) == figures.figures.end())
			continue;
		const double floor = at(programs[0])->second.micros;
		double peer = 0;
		for (const program &p : programs)
			if (p.peer && at(p) != figures.figures.end() &&
			    (peer == 0 || at(p)->second.micros < peer))
				peer = at(p)->second.micros;
		for (const program &p : programs) {
			auto f = at(p);
			if (f == figures.figures.end())
				continue;
			std::printf("| %s | %s | %.0f µs | %s | %s | %.0f KiB |\n", w->name.c_str(),
				    p.name.c_str(), f->second.micros, ratio(f->second.micros, floor).c_str(),
				    peer > 0 ? ratio(f->second.micros, peer).c_str() : "–",
				    f->second.peak_kib);
		}
	}
	std::printf("\nPeak RSS as wait4 reports it. The kernel sums resident pages per CPU in\n"
		    "batches, so a figure under about 128 KiB reads low, down to 0.\n");
	// A program that failed has no figure: say so, rather than leave its
	// row out of the table unremarked.
	for (const std::string &f : failures)
		(void)std::fprintf(stderr, "arglines_bench: failed: %s\n", f.c_str());

	// One block a program, headed by its name, for gnuplot's index.
	if (!sweep_path.empty()) {
		FILE *out = std::fopen(sweep_path.c_str(), "w");
		if (out == nullptr) {
			std::perror(sweep_path.c_str());
			return 1;
		}
		for (const program &p : programs) {
			(void)std::fprintf(out, "\"%s\"\n", p.name.c_str());
			for (const workload &w : workloads) {
				auto f = figure_of(w, p);
				if (f != figures.figures.end())
					(void)std::fprintf(out, "%zu\t%.1f\n", bytes_written(w),
							   f->second.micros);
			}
			(void)std::fprintf(out, "\n\n");
		}
		if (std::fclose(out) != 0) {
			std::perror(sweep_path.c_str());
			return 1;
		}
	}
	return failures.empty() ? 0 : 1;
}
