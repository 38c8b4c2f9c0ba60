# shellcheck shell=bash disable=SC2154 # the caller sets tool and usage
# What the shell tools share, each mechanism once: how a tool fails and
# reads its options, the checks of keys, checksums and build records that
# more than one of them makes, and a logged step.  Every tool in tools/
# that is a shell script sources it, and so does CI (.ci/lib.sh).  The
# caller sets tool, its name in each message, and usage, its synopsis,
# first.  The Python tools' mechanisms are machinery/'s; tools/sbom and
# tools/provenance say their failures in their own fail().

# Ends the run, the message on standard error, named by the tool.
fail() { echo "$tool: $*" >&2; exit 1; }

# The options among ARGS that the SPECs name, each into a variable, and
# the other arguments, in their order, into the array args.  A SPEC:
#   --name=VAR     takes a value
#   --name=VAR[]   takes a value, as often as it is given, into the array VAR
#   --name=VAR!    takes none, and sets VAR to yes
# An option that no SPEC names, and a value that is missing or empty (a
# variable not set in the caller's shell), are refused with the usage;
# "--" ends the options.
options() { # SPEC... -- ARG...
	local -A takes=() into=()
	local spec name
	while [[ $1 != -- ]]; do
		spec=$1 name=${1%%=*}
		case $spec in
		*'[]') takes[$name]=many into[$name]=${spec#*=} into[$name]=${into[$name]%'[]'} ;;
		*!) takes[$name]=flag into[$name]=${spec#*=} into[$name]=${into[$name]%!} ;;
		*) takes[$name]=one into[$name]=${spec#*=} ;;
		esac
		shift
	done
	shift
	args=()
	while (($#)); do
		case $1 in
		--) args+=("${@:2}") && break ;;
		-?*)
			[[ -n ${takes[$1]-} ]] || fail "no option $1; $usage"
			if [[ ${takes[$1]} == flag ]]; then
				printf -v "${into[$1]}" yes
			else
				(($# > 1)) || fail "$1 needs a value; $usage"
				[[ -n $2 ]] || fail "$1 is given an empty value (a variable not set in this shell?); $usage"
				if [[ ${takes[$1]} == many ]]; then
					local -n values=${into[$1]}
					values+=("$2")
					unset -n values
				else
					printf -v "${into[$1]}" %s "$2"
				fi
				shift
			fi
			;;
		*) args+=("$1") ;;
		esac
		shift
	done
}

# ---- keys ----
# KEY's secret key is in gpg's keyring and signs: what a tool that signs
# checks before it makes anything.
signing_key() { # KEY
	gpg --batch --list-secret-keys -- "$1" >/dev/null 2>&1 ||
		fail "gpg has no secret key \"$1\" (GNUPGHOME=${GNUPGHOME:-~/.gnupg}): gpg --list-secret-keys lists those it has"
	echo | gpg --batch --quiet --local-user "$1" --detach-sign --output /dev/null 2>/dev/null ||
		fail "gpg cannot sign with the key \"$1\": gpg --list-secret-keys shows whether it has expired or signs at all"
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

# ---- release sets ----
# SET's files match its SHA256SUMS; where they do not, the failure names
# those that differ.
sums_checked() { # SET
	local failed
	(cd "$1" && sha256sum -c --quiet SHA256SUMS >/dev/null 2>&1) && return 0
	failed=$(cd "$1" && sha256sum -c --quiet SHA256SUMS 2>&1 | sed -n 's/: FAILED.*$//p' | paste -sd' ') || true
	fail "$1 fails its SHA256SUMS, in ${failed:-some file}: fetch or make those files anew"
}
# The field NAME of the build record RECORD (a set's
# arglines-VERSION.buildinfo, in Debian's .buildinfo format), which must
# have it; of a field of many lines (Installed-Build-Depends), each
# line's item, a line each.  RECORD - reads standard input.
record_field() { # RECORD NAME
	awk -v field="$2:" '
		$1 == field { found = 1; sub(/^[^:]*: */, ""); if ($0 != "") { print; exit } next }
		found && /^ / { sub(/^ /, ""); sub(/,$/, ""); print; next }
		found { exit }
		END { exit !found }' "$1" || fail "${1/#-/the record} has no $2"
}

# Debian's release of the packages that INSTALLED lists, as a build record
# names them ("NAME (= VERSION)", a line each): debian-N, N base-files'
# major version.
debian_release() { # INSTALLED
	local major
	major=$(sed -n 's/^ *base-files (= \([0-9]*\).*/\1/p' <<<"$1")
	[[ -n $major ]] || fail "the build's packages name no base-files"
	echo "debian-$major"
}

# ---- steps ----
# COMMAND, its output added to LOG, whose end is shown where it fails, as
# WHAT.
logged() { # LOG WHAT COMMAND...
	"${@:3}" >>"$1" 2>&1 || { tail -n 40 "$1" >&2; fail "$2"; }
}
