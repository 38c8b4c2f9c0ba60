# The gates' environment, sourced by each: the folders that .ci/run made,
# what other gates left, the release's names, and the checks that only a
# gate can make, of the set; the rest is .ci/lib.sh's.  Each gate runs in
# the copy of the tree, and keeps what it makes in its own folder,
# $GATE_DIR; what another gate made it only reads, but a Debian system
# that rebuild-root or debian-roots made for it alone, which it takes.
# shellcheck shell=bash disable=SC2034 # the gates that source it use what it sets
set -euo pipefail
cd "$CI_TREE"
# shellcheck source=.ci/lib.sh
. .ci/lib.sh
step_out=$GATE_DIR/step.out
version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
arch=$host_deb
# The gates that GATE needs, and those they need, as .ci/gates.mk names them.
needed() { # GATE
	local need
	for need in $(sed -n "s/^$1: *\([^;]*\);.*/\1/p" .ci/gates.mk); do
		echo "$need"
		needed "$need"
	done | sort -u
}
# The path of what GATE left as NAME, which .ci/gates.mk must declare that
# GATE leaves, and this gate must need; a gate's own, from its folder.
from() { # GATE NAME
	[[ $1 == "$GATE_NAME" ]] || needed "$GATE_NAME" | grep -qx -- "$1" ||
		fail "$GATE_NAME reads $1's $2, but .ci/gates.mk does not have it need $1"
	sed -n "s/^$1\.leaves := //p" .ci/gates.mk | tr ' ' '\n' | grep -qx -- "$2" ||
		fail "$GATE_NAME reads $1's $2, which .ci/gates.mk does not say $1 leaves"
	[[ $2 == out/* ]] && echo "$CI_TREE/$2" || echo "$CI_SCRATCH/$1/$2"
}
# What the release gate makes: the set, the folder it is published in,
# and the keys it is signed with, of which each gate after it has a copy
# of its own: gpg writes where it keeps them.
if [[ $GATE_NAME == release ]] || needed "$GATE_NAME" | grep -qx release; then
	set=$(from release set)
	served=$(from release served)
	pool=$served/deb/pool/main
	export GNUPGHOME=$GATE_DIR/gnupg
	if [[ $GATE_NAME != release && ! -e $GNUPGHOME ]]; then
		mkdir -m 700 "$GNUPGHOME"
		tar -C "$(from release gnupg)" --exclude='S.*' -cf - . | tar -C "$GNUPGHOME" -xf -
	fi
fi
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
# A copy of the build PRESET's folder in DEST, for a ctest run of its own:
# ctest keeps its logs in the folder it takes for the build's.
suite_copy() { # PRESET DEST
	local build
	build=$(from "preset-$1" "out/$1")
	cp -a "$build" "$2"
	sed -i "s|^BuildDirectory: .*|BuildDirectory: $2|" "$2/DartConfiguration.tcl"
}
# The default preset configured in GATE_DIR/analyzed, with the benchmark,
# each of the suite's files compiled on its own, as the analyzers read
# them from its compile_commands.json; its path.
analyzed() {
	logged "$GATE_DIR/analyzed.log" "configure the default preset for the analyzers" \
		cmake --preset default -B "$GATE_DIR/analyzed" -DARGLINES_BENCH=ON -DCMAKE_UNITY_BUILD=OFF
	echo "$GATE_DIR/analyzed"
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
