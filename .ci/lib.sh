# shellcheck shell=bash
# What CI's scenarios share, outside the gates' own environment
# (.ci/gates/common.sh): a fresh Debian to run commands in, made under the
# mount namespace of the caller's own unshare, so that its mounts die with
# it.  The caller defines fail().

# A fresh Debian CODENAME in ROOT by mmdebstrap, minbase and without
# recommends, with PACKAGES (comma-separated; none where empty), from the
# apt SOURCES lines; then the host's resolv.conf, /dev and /proc in it.
fresh_debian() { # ROOT CODENAME PACKAGES SOURCE...
	rm -rf "$1"
	mmdebstrap --quiet --mode=root --variant=minbase ${3:+"--include=$3"} \
		--aptopt='APT::Install-Recommends "false"' "$2" "$1" "${@:4}" || fail "mmdebstrap $2"
	cp /etc/resolv.conf "$1/etc/resolv.conf"
	mount --rbind /dev "$1/dev"
	mount -t proc proc "$1/proc"
}
# COMMAND as root in ROOT, by bash with errexit and pipefail, in a clean
# environment but for the NAME=VALUE settings given.
in_debian() { # ROOT COMMAND [NAME=VALUE...]
	chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb "${@:3}" \
		PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -euo pipefail -c "$2"
}
