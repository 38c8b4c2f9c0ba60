# What every gate shares, sourced by each: the folders that .ci/run made,
# the release's names, and the checks that more than one gate makes.
# Each gate runs in the copy of the tree, and keeps what it makes in its
# own folder, $GATE_DIR; what another gate made it only reads.
# shellcheck shell=bash disable=SC2034 # the gates that source it use what it sets
set -euo pipefail
cd "$CI_TREE"
fail() { echo "FAILED: $*" >&2; exit 1; }
version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
# What the release gate makes: the set, the folder it is published in,
# and the keys it is signed with.
set=$CI_SCRATCH/release/set
served=$CI_SCRATCH/release/served
pool=$served/deb/pool/main
export GNUPGHOME=$CI_SCRATCH/release/gnupg
fpr() { gpg --batch --with-colons --list-keys "$1@arglines.invalid" | awk -F: '$1 == "fpr" { print $10; exit }'; }
# The primary keys that the key file FILE holds, by fingerprint, sorted.
keys_in() { # FILE
	gpg --batch --with-colons --show-keys "$1" | awk -F: '$1 == "pub" { p = 1 } $1 == "fpr" && p { print $10; p = 0 }' | sort
}
# Those of the throwaway keys NAME... (a, b, …), sorted.
keys_of() { # NAME...
	local name
	for name in "$@"; do fpr "$name"; done | sort
}
# MINUTES after the newest entry of the CHANGELOG FILE, as tools/bump's
# --date takes it, once that time has come: the release refuses a time
# after now.
minutes_after_newest() { # FILE MINUTES
	local newest when
	newest=$(sed -n 's/^[0-9][^ ]* (\(.*\))$/\1/p' "$1" | head -n 1)
	[[ $newest == *:* ]] || newest+=" 12:00"
	when=$(date -u -d "$newest UTC + $2 minutes" +%s)
	(($(date +%s) >= when)) || sleep $((when - $(date +%s)))
	date -u -d "@$when" '+%Y-%m-%d %H:%M'
}
# Runs COMMAND... with three arguments and checks the lines it wrote.
writes_lines() {
	"$@" one '' 'two words' | cmp -s - <(printf 'one\n\ntwo words\n') || fail "$* wrote other lines"
}
# COMMAND... fails, and its output says TEXT.
refuses() { # WHAT TEXT COMMAND...
	if "${@:3}" >"$GATE_DIR/refused.out" 2>&1; then
		cat "$GATE_DIR/refused.out"
		fail "$3 took $1"
	fi
	grep -qF -- "$2" "$GATE_DIR/refused.out" || { cat "$GATE_DIR/refused.out"; fail "$3, given $1, did not say: $2"; }
	echo "refused: $1: $(grep -F -- "$2" "$GATE_DIR/refused.out" | head -n 1)"
}
# lintian at every level says nothing of what LINTIAN-ARGS... name; its
# words, where it says any, in LOG.
lintian_silent() { # WHAT LOG LINTIAN-ARGS...
	lintian -I -E --pedantic "${@:3}" 2>&1 | grep -v 'running with root privileges' >"$2" || true
	[[ ! -s $2 ]] || { cat "$2"; fail "lintian on $1"; }
}
# COMMAND... is refused, saying TEXT, and leaves FOLDER as it was: every
# name, link and byte in it.
refused_unchanged() { # WHAT TEXT FOLDER COMMAND...
	local before
	before=$(listing "$3")
	refuses "$1" "$2" "${@:4}"
	[[ $(listing "$3") == "$before" ]] || fail "$4, given $1, changed $3"
}
listing() { # FOLDER: each file's path, link target and checksum
	(cd "$1" && find . -printf '%p %y %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}
# What an install and the packages must all put in place, and what each
# package adds where its distribution keeps it.
shipped=(usr/bin/arglines usr/share/man/man1/arglines.1.gz)
deb_shipped=("${shipped[@]}" usr/share/doc/arglines/copyright usr/share/doc/arglines/changelog.gz
	usr/share/doc/arglines/changelog.Debian.gz)
rpm_shipped=("${shipped[@]}" usr/share/licenses/arglines/LICENSE usr/share/doc/arglines/CHANGELOG
	usr/share/doc/arglines/README.md)
# The packages' version, as Debian and RPM give it: the first packaging
# of this version.
revision=$version-1
# arglines' .rpms in the set, but its SRPM, in the array rpms.
binary_rpms() {
	local file
	rpms=()
	for file in "$set"/arglines-[0-9]*.rpm; do
		[[ $file == *.src.rpm ]] || rpms+=("$file")
	done
}
# A copy of the build PRESET's folder in DEST, for a ctest run of its own:
# ctest keeps its logs in the folder it takes for the build's.
suite_copy() { # PRESET DEST
	cp -a "out/$1" "$2"
	sed -i "s|^BuildDirectory: .*|BuildDirectory: $2|" "$2/DartConfiguration.tcl"
}
# hardening-check's line for each feature that dpkg-buildflags names.
declare -A hardening=([pie]="Position Independent Executable" [fortify]="Fortify Source functions"
	[relro]="Read-only relocations" [bindnow]="Immediate binding")
hardened() { # PACKAGE FEATURE...: the program in PACKAGE has each FEATURE
	local program report feature
	program=$(tools/cross program "$1" "$GATE_DIR/hardening")
	report=$(hardening-check "$program" 2>/dev/null) || true
	for feature in "${@:2}"; do
		grep -qx " ${hardening[$feature]}: yes" <<<"$report" ||
			{ echo "$report"; fail "$(basename "$1"): no ${hardening[$feature]}"; }
	done
	grep -qx " Stack protected: no, not found!" <<<"$report" ||
		{ echo "$report"; fail "$(basename "$1"): a stack protector, in a main with no array"; }
}
