# The symbols file of a target's C library, for dpkg-shlibdeps: each symbol
# that the library defines (objdump -T's lines, the second input), at the
# first version that the host's libc6 symbols file (the first) gives its
# GLIBC_ version.  HEADER is the file's first line: "SONAME PACKAGE #MINVER#".
NR == FNR {
	if (/^[^ |*]/)
		on = $1 == "libc.so.6"
	else if (on && split($1, s, "@") == 2 && s[1] == s[2] && s[1] ~ /^GLIBC_[0-9]/)
		first[s[1]] = $2
	next
}
FNR == 1 { print header }
# The version is the field before the name, or before the st_other that
# some targets (alpha) show there.
NF >= 3 && !/\*UND\*/ {
	for (i = NF - 1; i > 1 && $i !~ /^\(?GLIBC_/; i--)
		;
	node = $i
	gsub(/[()]/, "", node)
	if (node in first)
		print " " $NF "@" node " " first[node]
}
