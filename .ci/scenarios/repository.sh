# shellcheck shell=bash disable=SC2034,SC2154 # the callers use what it sets, and set step_out
# What the repository scenarios (apt, rpm and live-publish, beside it)
# share: the throwaway keys, the states they serve, and the clients as a
# user has them: apt in a fresh Debian, ROOT, and dnf in an install root,
# R.  The caller has sourced .ci/lib.sh and sets scratch, its folder.
# GNUPGHOME holds the secret keys A, B, C (which no set names) and E
# (expired in 2020), by the addresses a@, b@, c@ and e@arglines.invalid.

declare -A key=([A]=$(fpr a) [B]=$(fpr b) [C]=$(fpr c) [E]=$(fpr e))
# The version of the set FOLDER, as its keyring package gives it.
set_version() { dpkg-deb -f "$(tools/set-files "$1" keyring-deb)" Version; }
# A state is a copy of a published folder, for the scenario to serve.
state() { # NAME FOLDER: a new state NAME, a copy of FOLDER
	rm -rf "${scratch:?}/$1"
	cp -a "$2" "$scratch/$1"
	echo "$scratch/$1"
}

# ---- apt, in ROOT ----
# A fresh Debian CODENAME in ROOT, from the host's mirror of its release,
# and its point release alone: there every architecture's C library has
# one version, as multiarch needs, which the security archive, built for
# one architecture after another, does not promise.
# ROOTS, where the caller sets it, holds such a Debian of CODENAME made
# beforehand (.ci/gates/debian-roots), which is taken in place of a new one.
bootstrap() { # CODENAME
	local mirror
	root=$scratch/$1
	if [[ -n ${ROOTS-} && -d $ROOTS/$1 ]]; then
		rm -rf "$root"
		mv "$ROOTS/$1" "$root"
		mounted "$root"
		echo "a fresh Debian $1, made beforehand (at $SECONDS s)"
		return 0
	fi
	mirror=$(host_mirror)
	fresh_debian "$root" "$1" "" "deb $mirror $1 main"
	echo "a fresh Debian $1 from $mirror (at $SECONDS s)"
}
inside() { # COMMAND: as root in ROOT
	in_debian "$root" "$1" DEBIAN_FRONTEND=noninteractive
}
# An apt step: COMMAND in ROOT must end with STATUS (0, or apt's 100)
# and, given TEXT, say it.
apt_step() { # WHAT STATUS TEXT COMMAND
	step "apt: $1" "$2" "$3" inside "$4"
}
installed() { inside "dpkg-query -W -f '\${Version}' $1 2>/dev/null" || true; }
# Takes ROOT back to before its first contact, and then makes it: the
# keyring package of the set FOLDER, as its release folder serves it, and
# nothing known of the repository yet.
first_contact() { # FOLDER
	local keyring
	keyring=$(tools/set-files "$1" keyring-deb)
	inside "dpkg --purge arglines arglines-archive-keyring >/dev/null 2>&1
		rm -f /var/lib/apt/lists/127.0.0.1[:_]* /var/cache/apt/archives/arglines* /tmp/*.deb"
	inside "! dpkg -s arglines-archive-keyring >/dev/null 2>&1" || fail "apt: the keyring is still installed"
	cp "$keyring" "$root/tmp/"
	inside "apt-get install -y -qq /tmp/${keyring##*/} >/dev/null 2>&1"
}

# ---- README's commands, as a user of ROOT types them ----
# ROOT as Debian's installer leaves it when it is given no root password:
# sudo, and a user, "user", whom it lets use it (by the password that a
# user would type).
sudo_user() {
	inside "apt-get update -qq && apt-get install -y -qq sudo >/dev/null &&
		useradd --create-home --shell /bin/bash user && echo 'user ALL=(ALL:ALL) NOPASSWD: ALL' >/etc/sudoers.d/user"
}
# COMMANDS as that user, at home in ROOT, each question answered yes, as
# at a terminal.
as_user() { # COMMANDS
	chroot --userspec=user:user "$root" /usr/bin/env -i HOME=/home/user LANG=C.UTF-8 TERM=dumb \
		PATH=/usr/local/bin:/usr/bin:/bin bash -euo pipefail -c "cd && $1" < <(yes)
}
# README's commands for SYSTEM ("Debian, Ubuntu", its words in bold), of
# VERSION, from URL in place of the project's.
readme_commands() { # SYSTEM VERSION URL
	.ci/bin/readme-command --after "**$1**" | sed "s/VERSION/$2/g; s|https://arglines.example.org|$3|g"
}
# The URL that the set FOLDER was released for, as its keyring package
# names it to apt.
released_for() { # FOLDER
	dpkg-deb --fsys-tarfile "$(tools/set-files "$1" keyring-deb)" |
		tar -xOf - ./etc/apt/sources.list.d/arglines.sources | sed -n 's|^URIs: \(.*\)/deb$|\1|p'
}

# ---- dnf, in R ----
# The C library, which an empty root lacks and the package requires: a
# test fixture that only provides what the build machine's .rpm of the set FOLDER
# requires.  Prints its path.
libc_fixture() { # FOLDER
	local fixture=$scratch/fixture
	mkdir -p "$fixture"
	{
		printf '%s\n' "Name: arglines-test-fixture-libc" "Version: 1" "Release: 1" \
			"Summary: Test fixture: stands in for the C library in an empty root" "License: MIT" "BuildArch: noarch"
		rpm -qp --requires "$(tools/set-files --arch "$host_rpm" "$1" rpm)" | grep -v '^rpmlib(' | sed 's/^/Provides: /'
		printf '%s\n' "%description" "A test fixture, never shipped." "%files"
	} >"$fixture/libc.spec"
	rpmbuild --quiet --define "_topdir $fixture/top" --define "_rpmdir $fixture" -bb "$fixture/libc.spec" >/dev/null
	echo "$fixture/noarch/arglines-test-fixture-libc-1-1.noarch.rpm"
}
# dnf and zypper read file:// keys from the machine, not the install root:
# the keys the .repo names, as paths in R.
repo_keys() { # R
	sed -n 's/^gpgkey=//p' "$1/etc/yum.repos.d/arglines.repo" | sed "s|file://|file://$1|g"
}
dnf_pm() { # ARGS...: dnf in R
	local keys=()
	[[ ! -e $r/etc/yum.repos.d/arglines.repo ]] ||
		keys=(--setopt=arglines.gpgkey="$(repo_keys "$r" | paste -sd' ')")
	dnf -y -q --installroot="$r" --releasever=1 --setopt=reposdir="$r/etc/yum.repos.d" \
		--setopt=cachedir="$r/var/cache/dnf" "${keys[@]}" "$@"
}
# A new install root R for dnf, with the release package of the set
# FOLDER and the fixture FIXTURE in it.
dnf_root() { # FOLDER FIXTURE
	r=$scratch/dnf-root
	rm -rf "$r"
	mkdir -p "$r"
	logged "$step_out" "dnf: the release package" dnf_pm install "$(tools/set-files "$1" release-rpm)" "$2"
}
