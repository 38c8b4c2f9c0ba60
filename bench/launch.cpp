// launch PATH ARG...: runs PATH with the vector ARG... and the same
// environment, waits for it, writes its peak resident memory in KiB (one
// native long) to descriptor 3 and exits with its status.
//
// wait4 reports the peak of every address space a process has had, the one
// that exec replaced included: a child spawned straight from the benchmark
// would report the benchmark's own memory.  This launcher has no C library,
// and its child, forked from it, starts from a few pages.
#include "bare.h"

extern "C" void bare_main(long *sp)
{
	const long argc = sp[0];
	char **argv = reinterpret_cast<char **>(sp + 1);
	char **envp = argv + argc + 1;
	if (argc < 2)
		bare::exit_now(127);
	const long pid = bare::syscall3(bare::sys_fork, 0, 0, 0);
	if (pid == 0) {
		bare::syscall3(bare::sys_execve, reinterpret_cast<long>(argv[1]),
			       reinterpret_cast<long>(argv + 2), reinterpret_cast<long>(envp));
		bare::exit_now(127);
	}
	int status = 0;
	long usage[18] = {}; // struct rusage: two timevals, then ru_maxrss
	if (pid < 0 || bare::syscall4(bare::sys_wait4, pid, reinterpret_cast<long>(&status), 0,
				      reinterpret_cast<long>(usage)) != pid)
		bare::exit_now(127);
	bare::syscall3(bare::sys_write, 3, reinterpret_cast<long>(&usage[4]), sizeof usage[4]);
	// Exited normally with its status, or killed: then report failure.
	bare::exit_now((status & 0x7f) == 0 ? (status >> 8) & 0xff : 126);
}
