// The floor: the least that any program can cost here.  No C library, no
// start-up beyond the kernel's, the arguments written as lines with as few
// write system calls as their layout allows (one, since the kernel lays the
// strings out one after another), then exit.
#include "bare.h"

namespace {

void write_all(const char *p, const char *end)
{
	while (p < end) {
		long n = bare::syscall3(bare::sys_write, 1, reinterpret_cast<long>(p), end - p);
		if (n == -bare::eintr)
			continue;
		if (n <= 0)
			bare::exit_now(1);
		p += n;
	}
}

} // namespace

extern "C" void bare_main(long *sp)
{
	const long argc = sp[0];
	char **argv = reinterpret_cast<char **>(sp + 1);
	// Each NUL becomes the line's newline; a run of strings that lie one
	// after another goes out in one write.
	char *begin = argc > 1 ? argv[1] : nullptr;
	char *end = begin;
	for (long i = 1; i < argc; ++i) {
		char *s = argv[i];
		if (s != end) {
			write_all(begin, end);
			begin = s;
		}
		while (*s != '\0')
			++s;
		*s = '\n';
		end = s + 1;
	}
	write_all(begin, end);
	bare::exit_now(0);
}
