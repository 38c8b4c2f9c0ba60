# shellcheck shell=bash disable=SC2154 # the caller sets step_out
# What CI's gates and scenarios share, knowing nothing of CI's folders
# (the gates' environment is .ci/gates/common.sh): failing, a logged step,
# keys' fingerprints, a build record's fields, a set's files by kind, the
# build machine's names, one runner for every step, waits for background
# jobs, a fresh Debian (the machinery's) to run commands in, and the
# checks that more than one of them makes.  A caller sets step_out, the
# file each step's output goes to.

# Ends the run, the message on standard error: CI's failures say FAILED.
fail() { echo "FAILED: $*" >&2; exit 1; }
# COMMAND, its output added to LOG, whose end is shown where it fails, as
# WHAT.
logged() { # LOG WHAT COMMAND...
	"${@:3}" >>"$1" 2>&1 || { tail -n 40 "$1" >&2; fail "$2"; }
}
# The fingerprint of KEY's primary key, in gpg's keyring; nothing where
# gpg has no such key.
fingerprint() { # KEY
	gpg --batch --with-colons --list-keys -- "$1" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }' || true
}
# The primary keys' fingerprints in the key file FILE, a line each.
fingerprints() { # FILE
	gpg --batch --no-autostart --with-colons --show-keys -- "$1" 2>/dev/null |
		awk -F: '$1 == "pub" { p = 1 } $1 == "fpr" && p { print $10; p = 0 }'
}
# The field NAME of the build record RECORD (a set's
# arglines-VERSION.buildinfo, in Debian's .buildinfo format), which must
# have it; of a field of many lines (Installed-Build-Depends), each
# line's item, a line each.
record_field() { # RECORD NAME
	awk -v field="$2:" '
		$1 == field { found = 1; sub(/^[^:]*: */, ""); if ($0 != "") { print; exit } next }
		found && /^ / { sub(/^ /, ""); sub(/,$/, ""); print; next }
		found { exit }
		END { exit !found }' "$1" || fail "$1 has no $2"
}

# The paths of the set SET's files of those KINDS (of ARCH alone, with
# --arch), as tools/set-files names them, into the array files; there
# must be one.
set_files() { # [--arch ARCH] SET KIND...
	local found
	found=$("$(dirname "${BASH_SOURCE[0]}")/../tools/set-files" "$@") || fail "tools/set-files $*"
	# shellcheck disable=SC2034 # the callers read it
	mapfile -t files <<<"$found"
}

# The build machine's names, as tools/targets.tsv's row of it gives them:
# Debian's, RPM's and its static tarball's.
# shellcheck disable=SC2034 # the gates and scenarios read them
IFS=$'\t' read -r host_deb host_rpm host_asset < \
	<("$(dirname "${BASH_SOURCE[0]}")/../tools/targets" --host deb rpm asset)

# One step: COMMAND..., its output in $step_out, must end as EXPECT says
# (passes, fails, or that exit status) and, where TEXT is given, say it;
# WHAT says what the step proves.  A wrong outcome shows the output's end.
step() { # WHAT EXPECT TEXT COMMAND...
	local status=0 ok=yes said='' wanted
	"${@:4}" >"$step_out" 2>&1 || status=$?
	case $2 in
	passes) wanted=passed && ((status == 0)) || ok= ;;
	fails) wanted=failed && ((status != 0)) || ok= ;;
	*) wanted="ended with $2" && ((status == $2)) || ok= ;;
	esac
	if [[ -n $3 ]]; then
		said=$(grep -F -m 1 -- "$3" "$step_out") || ok=
	fi
	if [[ -z $ok ]]; then
		tail -n 25 "$step_out"
		fail "$1: status $status, and it should have $wanted${3:+, saying \"$3\"}: ${*:4}"
	fi
	echo "$1${said:+: $said} (at $SECONDS s)"
}
# Waits for the background job JOB, which was WHAT: where it failed, shows
# its output, LOG, and fails.
joined() { # JOB LOG WHAT
	wait "$1" || { cat "$2"; fail "$3"; }
}
# The last step's output also says TEXT.
said() { # TEXT
	grep -qF -- "$1" "$step_out" || { tail -n 25 "$step_out"; fail "no \"$1\" in its output"; }
	echo "said: $1"
}
# COMMAND... fails, saying TEXT: what it is given as WHAT is refused.
refuses() { # WHAT TEXT COMMAND...
	step "refused: $1" fails "$2" "${@:3}"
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
# COMMAND..., given three arguments, writes them as its lines.
writes_lines() { # COMMAND...
	"$@" one '' 'two words' | cmp -s - <(printf 'one\n\ntwo words\n') || fail "$* wrote other lines"
}
# lintian at every level says nothing of what LINTIAN-ARGS... name; its
# words, where it says any, in LOG.
lintian_silent() { # WHAT LOG LINTIAN-ARGS...
	lintian -I -E --pedantic "${@:3}" 2>&1 | grep -v 'running with root privileges' >"$2" || true
	[[ ! -s $2 ]] || { cat "$2"; fail "lintian on $1"; }
}

# The fingerprint of CI's throwaway key NAME (a, b, c, e), in GNUPGHOME.
fpr() { fingerprint "$1@arglines.invalid"; }
# The primary keys that the key file FILE holds, by fingerprint, sorted.
keys_in() { fingerprints "$1" | sort; } # FILE
# Those of the throwaway keys NAME... (a, b, …), sorted.
keys_of() { # NAME...
	local name
	for name in "$@"; do fpr "$name"; done | sort
}

# MINUTES after the newest release of the tree TREE, as its
# debian/changelog dates it, once that time has come (the release refuses a
# time after now), in the form that tools/bump's --date takes.
minutes_after_newest() { # TREE MINUTES
	local when
	when=$(($(dpkg-parsechangelog -l "$1/debian/changelog" -S Timestamp) + $2 * 60))
	(($(date +%s) >= when)) || sleep $((when - $(date +%s)))
	date -u -d "@$when" '+%Y-%m-%d %H:%M'
}

# The Debian mirror that the host's apt sources name for its release.
host_mirror() {
	local host mirror
	host=$(. /etc/os-release && echo "$VERSION_CODENAME")
	mirror=$(apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Identifier: Packages' |
		awk -v codename="$host" '$2 == codename { print $1; exit }')
	[[ -n $mirror ]] || fail "the host's apt has no source for $host"
	echo "$mirror"
}
# The host's /dev and a /proc in the Debian system ROOT, mounted in the
# caller's own mount namespace (unshare --mount), so that they die with it.
mounted() { # ROOT
	mount --rbind /dev "$1/dev"
	mount -t proc proc "$1/proc"
}
# A fresh Debian, as tools/rebuild makes its own (.ci/bin/debian-system
# tells how), and the same mounted.
debian_system() { # [OPTION...] TARGET CODENAME PACKAGES SOURCE...
	"$(dirname "${BASH_SOURCE[0]}")/bin/debian-system" "$@"
}
fresh_debian() { # ROOT CODENAME PACKAGES SOURCE...
	debian_system "$@"
	mounted "$1"
}
# Waits until the background job JOB, which is WHAT, has written a line
# that matches PATTERN (grep -E) into LOG; where it ends without one,
# shows LOG and fails.
written() { # JOB LOG PATTERN WHAT
	until grep -qE -- "$3" "$2" 2>/dev/null; do
		kill -0 "$1" 2>/dev/null || grep -qE -- "$3" "$2" 2>/dev/null || { cat "$2"; fail "$4 ended before it wrote \"$3\""; }
		sleep 0.2
	done
}
# COMMAND as root in ROOT, by bash with errexit and pipefail, in a clean
# environment but for the NAME=VALUE settings given.
in_debian() { # ROOT COMMAND [NAME=VALUE...]
	chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb "${@:3}" \
		PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -euo pipefail -c "$2"
}
