#include "spawn_arglines.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace {

[[noreturn]] void fail(const std::string &what, int error)
{
	throw std::runtime_error(what + ": " + std::strerror(error));
}

void check(int rc, const char *what)
{
	if (rc != 0)
		fail(what, rc > 0 ? rc : errno);
}

// The tests' own writes must never kill them, and a disposition of SIG_IGN
// is what a child inherits when it is asked to ignore SIGPIPE.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Opens the child's end and the parent's reading end (or -1) of stdout.
void open_stdout(sink out, int &child, int &parent)
{
	int fds[2];
	switch (out) {
	case sink::pipe:
	case sink::broken_pipe:
	case sink::nonblocking_pipe:
		check(pipe2(fds, O_CLOEXEC), "pipe2");
		parent = fds[0];
		child = fds[1];
		// The flag is on the file description, which the child shares.
		if (out == sink::nonblocking_pipe)
			check(fcntl(child, F_SETFL, O_NONBLOCK), "fcntl");
		if (out == sink::broken_pipe) {
			close(parent);
			parent = -1;
		}
		return;
	case sink::closed:
		child = parent = -1;
		return;
	case sink::full:
		child = open("/dev/full", O_WRONLY | O_CLOEXEC);
		parent = -1;
		if (child < 0)
			fail("/dev/full", errno);
		return;
	case sink::terminal: {
		termios raw{};
		cfmakeraw(&raw);
		check(openpty(&parent, &child, nullptr, &raw, nullptr), "openpty");
		fcntl(parent, F_SETFD, FD_CLOEXEC);
		fcntl(child, F_SETFD, FD_CLOEXEC);
		return;
	}
	}
}

// Drains stdout and stderr until both reach their end.
void drain(int out_fd, int err_fd, pid_t pid, const options &opt, result &r)
{
	std::vector<char> buf(opt.read_size > 65536 ? opt.read_size : 65536);
	pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			fail("poll", errno);
		}
		for (int i = 0; i < 2; ++i) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			std::string &to = i == 0 ? r.out : r.err;
			size_t want = i == 0 ? opt.read_size : buf.size();
			ssize_t n = read(fds[i].fd, buf.data(), want);
			if (n < 0 && errno == EINTR)
				continue;
			// A terminal's master reads EIO once the child has gone.
			if (n <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				continue;
			}
			to.append(buf.data(), static_cast<size_t>(n));
			if (i == 0 && opt.on_read && !opt.on_read(pid, r.out.size())) {
				close(fds[i].fd);
				fds[i].fd = -1;
			}
		}
	}
}

bool ended(pid_t pid)
{
	siginfo_t info{};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == pid;
}

// Whether `pid` has begun to exit: the kernel marks it so (PF_EXITING, in
// the flags that /proc/PID/stat shows to anyone) before it lets go of its
// memory, and then refuses its /proc/PID/io to a reader without the right
// to trace it, even to the one that started it.
bool exiting(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(stat, line);
	// The name, in parentheses, may hold blanks: the fields follow the last ")".
	std::istringstream fields(line.substr(std::min(line.size(), line.rfind(')') + 1)));
	std::string state;
	fields >> state;
	// ppid, pgrp, session, tty_nr and tpgid come before the flags.
	std::string skipped;
	for (int field = 0; field < 5; ++field)
		fields >> skipped;
	unsigned long flags = 0;
	fields >> flags;
	constexpr unsigned long pf_exiting = 0x4;
	return !fields || state == "Z" || state == "X" || (flags & pf_exiting) != 0;
}

// The write calls that `pid` has made, as the kernel counts them, or -1
// where it has begun to exit and they can no longer be read.  Under an
// emulator they are the emulator's, made for the program.
long write_calls(pid_t pid)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/io";
	std::ifstream io(path);
	if (!io) {
		const int error = errno;
		if (exiting(pid))
			return -1;
		fail(path, error);
	}
	for (std::string key; io >> key;) {
		long value = -1;
		io >> value;
		if (key == "syscw:")
			return value;
	}
	throw std::runtime_error(path + " has no syscw");
}

// Returns once the program has met the full pipe behind `write_end`, seen
// from its own state, not from the time that passed: the pipe has no room,
// and since then the program has made two more write calls (one may still
// fill the last page; the next fails), or it has ended.  Returns false
// where it ended before the pipe was full.
bool wait_until_full(int write_end, pid_t pid)
{
	using namespace std::chrono_literals;
	long full_at = -1;
	for (;;) {
		if (ended(pid))
			return full_at >= 0;
		// One that has begun to exit is judged as one that has ended.
		if (full_at < 0) {
			pollfd room{write_end, POLLOUT, 0};
			if (poll(&room, 1, 0) == 0 && (full_at = write_calls(pid)) < 0)
				return false;
		} else if (const long calls = write_calls(pid); calls < 0 || calls >= full_at + 2) {
			return true;
		}
		std::this_thread::sleep_for(20us);
	}
}

// ARGLINES_TEST_PROGRAM=- beside a launcher: the launcher starts arglines.
bool launcher_starts_it()
{
	const char *program = std::getenv("ARGLINES_TEST_PROGRAM");
	const char *launcher = std::getenv("ARGLINES_TEST_LAUNCHER");
	return program != nullptr && std::string_view(program) == "-" && launcher != nullptr &&
	       std::string_view(launcher).find_first_not_of(" \t") != std::string_view::npos;
}

std::vector<std::string> words_of_environment()
{
	std::vector<std::string> words;
	if (const char *launcher = std::getenv("ARGLINES_TEST_LAUNCHER")) {
		std::istringstream in(launcher);
		for (std::string w; in >> w;)
			words.push_back(w);
	}
	if (launcher_starts_it())
		return words;
	const char *program = std::getenv("ARGLINES_TEST_PROGRAM");
	words.emplace_back(program != nullptr && *program != '\0' ? program : ARGLINES_PATH);
	return words;
}

} // namespace

const std::vector<std::string> &program_words()
{
	static const std::vector<std::string> words = words_of_environment();
	return words;
}

bool launched() { return launcher_starts_it() || program_words().size() > 1; }

std::vector<std::string> exec_vector(const std::vector<std::string> &argv,
				     const std::vector<std::string> &wrapper)
{
	// The program's own vector where nothing stands in front of it, so
	// that argv[0], or an empty vector, reaches it as given.
	if (!launched() && wrapper.empty())
		return argv;
	std::vector<std::string> words = program_words();
	words.insert(words.end() - (launcher_starts_it() ? 0 : 1), wrapper.begin(), wrapper.end());
	if (!argv.empty())
		words.insert(words.end(), argv.begin() + 1, argv.end());
	return words;
}

result spawn(const std::vector<std::string> &argv, const options &opt)
{
	if (!sigpipe_ignored)
		fail("signal", errno);

	std::vector<std::string> words = exec_vector(argv, opt.wrapper);
	const std::string file =
		launched() || !opt.wrapper.empty() ? words.front() : program_words().back();
	std::vector<char *> vec;
	vec.reserve(words.size() + 1);
	std::transform(words.begin(), words.end(), std::back_inserter(vec),
		       [](std::string &w) { return w.data(); });
	vec.push_back(nullptr);

	int out_child = -1;
	int out_parent = -1;
	open_stdout(opt.out, out_child, out_parent);
	int errs[2];
	check(pipe2(errs, O_CLOEXEC), "pipe2");

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
	if (out_child >= 0)
		posix_spawn_file_actions_adddup2(&actions, out_child, 1);
	else
		posix_spawn_file_actions_addclose(&actions, 1);

	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t set;
	sigemptyset(&set);
	posix_spawnattr_setsigmask(&attr, &set);
	if (!opt.ignore_sigpipe)
		sigaddset(&set, SIGPIPE);
	posix_spawnattr_setsigdefault(&attr, &set);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

	pid_t pid = -1;
	// The launcher may be a bare name, found on PATH.
	int rc = posix_spawnp(&pid, file.c_str(), &actions, &attr, vec.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	result r;
	if (rc == 0 && opt.out == sink::nonblocking_pipe && !wait_until_full(out_child, pid))
		r.note = "the program ended before its pipe was full";
	if (out_child >= 0)
		close(out_child);
	close(errs[1]);
	if (rc != 0) {
		if (out_parent >= 0)
			close(out_parent);
		close(errs[0]);
		fail("posix_spawn " + file, rc);
	}

	drain(out_parent, errs[0], pid, opt, r);
	while (waitpid(pid, &r.status, 0) < 0)
		if (errno != EINTR)
			fail("waitpid", errno);
	return r;
}

std::string untraceable()
{
	const std::string strace = ARGLINES_STRACE;
	// Empty where the build found no strace.
	// cppcheck-suppress knownConditionTrueFalse
	if (strace.empty())
		return "strace is not installed";
	if (launched())
		return "strace would see the launcher's system calls, not the program's";
#ifdef ARGLINES_SANITIZE
	return "LeakSanitizer cannot run under ptrace";
#else
	return "";
#endif
}

traced_result spawn_traced(const std::vector<std::string> &argv, const std::string &trace,
			   const std::string &inject, options opt)
{
	const char *tmpdir = std::getenv("TMPDIR");
	std::string log_path = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
	log_path += "/arglines-strace-XXXXXX";
	const int fd = mkstemp(log_path.data());
	if (fd < 0)
		fail("mkstemp " + log_path, errno);
	close(fd);
	// No strings in the log: the arguments' bytes could look like its syntax.
	opt.wrapper = {ARGLINES_STRACE, "-qq", "-s", "0", "-e", "trace=" + trace, "-o", log_path};
	if (!inject.empty())
		opt.wrapper.insert(opt.wrapper.end() - 2, {"-e", "inject=" + inject});

	traced_result t;
	t.run = spawn(argv, opt);
	std::ifstream log(log_path);
	for (std::string line; std::getline(log, line);) {
		// name(first, ...) = ret [ERRNO (text)] [(INJECTED)]
		const std::size_t open = line.find('(');
		const std::size_t equals = line.rfind(" = ");
		if (open == std::string::npos || equals == std::string::npos || equals < open)
			continue;
		syscall_record c;
		c.name = line.substr(0, open);
		char *end = nullptr;
		const long first = std::strtol(line.c_str() + open + 1, &end, 10);
		if (end != line.c_str() + open + 1 && (*end == ',' || *end == ')'))
			c.fd = first;
		c.ret = std::strtol(line.c_str() + equals + 3, nullptr, 10);
		c.injected = line.ends_with("(INJECTED)");
		t.calls.push_back(c);
	}
	unlink(log_path.c_str());
	return t;
}

std::string ending(const result &r)
{
	if (WIFEXITED(r.status))
		return "exit " + std::to_string(WEXITSTATUS(r.status));
	if (WIFSIGNALED(r.status))
		return "signal " + std::to_string(WTERMSIG(r.status));
	return "wait status " + std::to_string(r.status);
}

std::string lines_of(const std::vector<std::string> &argv)
{
	std::string s;
	for (std::size_t i = 1; i < argv.size(); ++i)
		s += argv[i] + '\n';
	return s;
}

std::vector<std::string> numbered(std::size_t n)
{
	std::vector<std::string> argv{"arglines"};
	argv.reserve(n + 1);
	// 7919 is prime, so i * 7919 % n runs through every number below n
	// unless n is a multiple of it.
	for (std::size_t i = 0; i < n; ++i)
		argv.push_back(std::to_string(i * 7919 % n));
	return argv;
}

std::vector<std::string> varied(std::size_t bytes, std::size_t longest, std::size_t per_argument,
				unsigned salt)
{
	std::vector<std::string> argv{"arglines"};
	for (std::size_t n = 0; bytes >= per_argument; ++n) {
		// Lengths jump about so that no buffer size lines up with them.
		std::size_t len = (n * 2654435761U + salt) % (longest + 1);
		len = std::min(len, bytes - per_argument);
		std::string a(len, ' ');
		for (std::size_t i = 0; i < len; ++i)
			a[i] = static_cast<char>('!' + (n + i + salt) % 94);
		argv.push_back(a);
		bytes -= len + per_argument;
	}
	return argv;
}
