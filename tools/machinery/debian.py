"""A fresh Debian system, by mmdebstrap, for the rebuild and for CI; and
apt's pins of exact versions.

    .ci/bin/debian-system [OPTION...] TARGET CODENAME PACKAGES SOURCE...

makes a Debian CODENAME in TARGET (a folder, or a tarball that sbuild or
piuparts takes), minbase unless OPTIONs (mmdebstrap's own, such as
--variant=buildd or --mode=unshare) say otherwise, without recommends,
from the apt SOURCEs (lines or files), with PACKAGES (comma-separated;
none where empty).  A package given as NAME=VERSION is pinned to that
version, wherever apt installs it: among the essential packages too.
The machine's downloaded packages serve where they are the versions
wanted.  Its log in TARGET.log; a folder gets the host's resolv.conf.
"""
import shutil
import subprocess
import sys
from pathlib import Path

from .run import Failure

USAGE = "usage: .ci/bin/debian-system [OPTION...] TARGET CODENAME PACKAGES SOURCE..."


def pins(packages: list[str]) -> str:
    """apt's preferences (/etc/apt/preferences.d) that pin each
    NAME=VERSION among PACKAGES to that version."""
    return "".join(f"Package: {name}\nPin: version {version}\nPin-Priority: 1001\n\n"
                   for name, _, version in (package.partition("=") for package in packages if "=" in package))


def logged(log: Path, what: str, argv: list[str]) -> None:
    """ARGV, its output added to LOG, whose end is shown where it fails,
    as WHAT."""
    with open(log, "ab") as out:
        status = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode
    if status != 0:
        sys.stderr.write("".join(log.read_text(errors="replace").splitlines(keepends=True)[-40:]))
        raise Failure(what)


def system(target: Path, codename: str, packages: list[str], sources: list[str], options: list[str] | None = None) -> None:
    if target.is_dir() and not target.is_symlink():
        shutil.rmtree(target)
    else:
        target.unlink(missing_ok=True)
    hooks = []
    pinned = pins(packages)
    pinning = target.with_name(target.name + ".pins")
    # The preferences go in before apt first runs, through a file that the
    # hook copies, beside TARGET while mmdebstrap runs.
    if pinned:
        pinning.write_text(pinned)
        hooks.append(f"--setup-hook=mkdir -p \"$1/etc/apt/preferences.d\" && cp '{pinning}' \"$1/etc/apt/preferences.d/pinned\"")
    log = target.with_name(target.name + ".log")
    log.write_text("")
    include = [f"--include={','.join(package.split('=')[0] for package in packages)}"] if packages else []
    try:
        logged(log, f"mmdebstrap {codename} into {target}",
               ["mmdebstrap", "--quiet", "--mode=root", "--variant=minbase", *(options or []), *hooks, *include,
                '--aptopt=APT::Install-Recommends "false"',
                "--setup-hook=find /var/cache/apt/archives -maxdepth 1 -name '*.deb' "
                "-exec ln -t \"$1/var/cache/apt/archives/\" {} + 2>/dev/null || true",
                codename, str(target), *sources])
    finally:
        pinning.unlink(missing_ok=True)
    if target.is_dir():
        shutil.copy("/etc/resolv.conf", target / "etc/resolv.conf")


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    options = []
    while args and args[0].startswith("--"):
        options.append(args.pop(0))
    try:
        if len(args) < 3:
            raise Failure(USAGE)
        system(Path(args[0]), args[1], [package for package in args[2].split(",") if package], args[3:], options)
    except Failure as failure:
        print(f"debian-system: {failure.args[0]}", file=sys.stderr)
        return failure.status
    return 0
