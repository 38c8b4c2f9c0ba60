// Programs with no C library at all: the kernel's entry, raw system calls.
// x86-64 Linux only.  The program defines bare_main, which never returns.
#pragma once

namespace bare {

inline long syscall4(long number, long a, long b, long c, long d)
{
	long ret;
	register long r10 asm("r10") = d;
	asm volatile("syscall"
		     : "=a"(ret)
		     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
		     : "rcx", "r11", "memory");
	return ret;
}

inline long syscall3(long number, long a, long b, long c)
{
	return syscall4(number, a, b, c, 0);
}

constexpr long sys_write = 1;
constexpr long sys_fork = 57;
constexpr long sys_execve = 59;
constexpr long sys_wait4 = 61;
constexpr long sys_exit_group = 231;
constexpr long eintr = 4;

[[noreturn]] inline void exit_now(long status)
{
	for (;;)
		syscall3(sys_exit_group, status, 0, 0);
}

} // namespace bare

// sp points at the argument count, then the vector, its null, the
// environment and its null.
extern "C" [[noreturn]] void bare_main(long *sp);

asm(".text\n"
    ".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call bare_main\n"
    "  hlt\n");
