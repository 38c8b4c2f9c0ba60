"""Rebuilds a downloaded release set from its source tarball alone, in a
fresh Debian holding exactly the package versions of the set's build
record, as another builder would, and compares every file, its
provenance, and what each of Debian's build records (.buildinfo) in the
set lists.

    tools/rebuild [--keyring FILE] [--mirror URL] [--root DIR] SET
    tools/rebuild [--mirror URL] --root DIR

As root, on a Debian machine of the record's architecture and release.
--keyring checks SHA256SUMS.asc with gpgv against FILE first.  --mirror
adds a Debian mirror that has the record's versions where the machine's
own no longer does: Debian's snapshot archive of the record's date, say.
--root rebuilds in the Debian system DIR in place of a new one, and
installs the record's versions into it; where DIR does not exist, the new
one is made there and kept, for other rebuilds to share.  Given --root
alone, it makes DIR with the packages that a release made here would
record (tools/release --packages), ready for the rebuilds to come, and
rebuilds nothing.  Exits 0 only if every file is the same bytes; where
any differs, shows diffoscope's report for the first few.
docs/verifying.md tells the whole check.
"""
import email.utils
import filecmp
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from . import debian, gpg, options, releaseset
from .files import cp
from .run import Failure

USAGE = "usage: tools/rebuild [--keyring FILE] [--mirror URL] [--root DIR] SET | [--mirror URL] --root DIR"
TREE = Path(__file__).resolve().parents[2]
STARTED = time.monotonic()


def stage(what: str) -> None:
    print(f"rebuild: {what} (at {int(time.monotonic() - STARTED)} s)", flush=True)


@dataclass
class Asked:
    folder: Path | None
    keyring: Path | None
    mirror: str
    root: Path | None


@dataclass
class Record:
    """What the set's build record says, or a release made here would."""
    packages: list[str]
    build_date: str
    version: str = ""
    tarball: str = ""
    files: int = 0
    extra: list[str] = field(default_factory=list)


def asked(argv: list[str]) -> Asked:
    given = options.parse(argv, {"--keyring", "--mirror", "--root"}, USAGE)
    keyring, mirror, root = (given.values.get(name, "") for name in ("--keyring", "--mirror", "--root"))
    if not (len(given.args) == 1 or (not given.args and root and not keyring)):
        raise Failure(USAGE)
    if os.geteuid() != 0:
        raise Failure("run it as root: it makes a Debian system and mounts into it")
    if mirror and not re.fullmatch(r"(https?|file)://[^\s\x00-\x1f\"'\\]+", mirror):
        raise Failure("--mirror takes an http, https or file URL with no blanks or quotes")
    for program in ("mmdebstrap", "gpgv", "sha256sum", "unshare"):
        if not shutil.which(program):
            raise Failure(f"{program} is missing: apt-get install mmdebstrap gpgv coreutils util-linux")
    return Asked(Path(given.args[0]).resolve() if given.args else None, Path(keyring).resolve() if keyring else None,
                 mirror, Path(root).resolve() if root else None)


def the_set(folder: Path, keyring: Path | None) -> Record:
    """FOLDER, checked as a download is: its signature with KEYRING, its
    checksums, its build record; and the record's packages."""
    stage(f"checking {folder}")
    sums = releaseset.listed(folder)
    if keyring:
        if not (folder / f"{releaseset.SUMS}.asc").is_file():
            raise Failure(f"{folder} has no SHA256SUMS.asc to check with {keyring}")
        if subprocess.run(["gpgv", "--keyring", str(keyring), str(folder / "SHA256SUMS.asc"), str(folder / "SHA256SUMS")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            raise Failure(f"SHA256SUMS.asc does not verify with the keys in {keyring}")
    record = releaseset.one(sums, "record", folder, "build record (arglines-VERSION.buildinfo) that SHA256SUMS lists").name
    fields = releaseset.record_fields((folder / record).read_text())
    for name in ("Version", "Build-Date", "Build-Architecture", "Installed-Build-Depends"):
        if name not in fields:
            raise Failure(f"{folder / record} has no {name}")
    version = fields["Version"]
    tarball = releaseset.one(sums, "source", folder, "source tarball (arglines-VERSION.tar.gz) that SHA256SUMS lists").name
    here = architecture()
    if fields["Build-Architecture"] != here:
        raise Failure(f"the set was built on {fields['Build-Architecture']}, and this machine is {here}")
    packages = releaseset.pinned(fields["Installed-Build-Depends"])
    if not packages:
        raise Failure("the build record names no packages")
    print(f"rebuild: {len(sums)} files, arglines {version}, {len(packages)} packages in the record")
    return Record(packages, fields["Build-Date"], version, tarball, len(sums))


def packages_here() -> Record:
    """What the record of a release made here would name."""
    done = subprocess.run([str(TREE / "tools/release"), "--packages"], stdout=subprocess.PIPE, text=True)
    packages = releaseset.pinned(done.stdout) if done.returncode == 0 else []
    if not packages:
        raise Failure("tools/release --packages names no packages")
    print(f"rebuild: a Debian system for the rebuilds to come, with the {len(packages)} packages that a release made here"
          " would record")
    return Record(packages, datetime.now(timezone.utc).strftime("%a, %d %b %Y %H:%M:%S +0000"))


def architecture() -> str:
    return subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


def machine_sources(work: Path, mirror: str, codename: str) -> list[str]:
    """The machine's own apt sources, copied into WORK/sources, and the
    mirror given: as mmdebstrap takes them."""
    (work / "sources").mkdir()
    found = subprocess.run(["apt-config", "shell", "list", "Dir::Etc::sourcelist/f", "parts", "Dir::Etc::sourceparts/d"],
                           stdout=subprocess.PIPE, text=True, check=True).stdout
    said = dict(re.findall(r"^(\w+)='(.*)'$", found, re.M))
    files = [Path(said.get("list", ""))] + sorted(Path(said.get("parts", "/nonexistent")).glob("*.list")) + \
        sorted(Path(said.get("parts", "/nonexistent")).glob("*.sources"))
    sources = []
    for file in files:
        if file.is_file() and file.stat().st_size:
            sources.append(str(file))
            cp(file, work / "sources")
    if mirror:
        line = f"deb [check-valid-until=no] {mirror} {codename} main"
        (work / "sources/mirror.list").write_text(line + "\n")
        sources.append(line)
    return sources


def missing_checked(work: Path, record: Record) -> None:
    """Every package version of the record is on the mirrors."""
    stage("the record's versions on the mirrors")
    apt_here = ["-o", "Dir::Etc::SourceList=/dev/null", "-o", f"Dir::Etc::SourceParts={work}/sources",
                "-o", f"Dir::State::Lists={work}/lists", "-o", f"Dir::Cache={work}/cache"]
    for folder in ("lists/partial", "cache/archives/partial"):
        (work / folder).mkdir(parents=True)
    debian.logged(work / "update.log", "apt-get update", ["apt-get", *apt_here, "update", "-qq"])
    dump = subprocess.run(["apt-cache", *apt_here, "dumpavail"], stdout=subprocess.PIPE, text=True, check=True).stdout
    available = set()
    package = ""
    for line in dump.splitlines():
        if line.startswith("Package:"):
            package = line.split()[1]
        elif line.startswith("Version:"):
            available.add(f"{package}={line.split()[1]}")
    missing = sorted(set(record.packages) - available)
    if missing:
        print(f"rebuild: the mirrors lack {len(missing)} of the record's package versions:", file=sys.stderr)
        print("".join(f"  {package}\n" for package in missing), end="", file=sys.stderr)
        when = email.utils.parsedate_to_datetime(record.build_date)
        raise Failure(f"give a mirror that has them with --mirror, e.g. Debian's snapshot archive of "
                      f"{' '.join(record.build_date.split()[1:4])}: "
                      f"https://snapshot.debian.org/archive/debian/{when.astimezone(timezone.utc).strftime('%Y%m%dT%H%M%SZ')}/")


def lacking(root: Path, packages: list[str]) -> list[str]:
    """The record's NAME=VERSIONs that ROOT lacks."""
    names = [package.split("=")[0] for package in packages]
    done = subprocess.run(["chroot", str(root), "dpkg-query", "-W", "-f=${Package}=${Version}\\n", *names],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return sorted(set(packages) - set(done.stdout.split()))


def in_root(root: Path, script: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["chroot", str(root), "sh", "-c", script], stdout=subprocess.PIPE, text=True)


def system_made(work: Path, ask: Asked, record: Record, sources: list[str], codename: str) -> Path:
    """ROOT with the record's exact versions, pinned, and no other package."""
    root = ask.root
    if root is None or not root.exists():
        root = root or work / "debian"
        stage(f"a fresh Debian {codename} with the record's {len(record.packages)} packages, in {root}")
        debian.system(root, codename, record.packages, sources, ["--dpkgopt=force-unsafe-io"])
    elif lacking(root, record.packages):
        stage(f"the record's {len(record.packages)} packages, into {root}")
        if not os.access(root / "usr/bin/apt-get", os.X_OK):
            raise Failure(f"{root} is not a Debian system with apt")
        # apt takes exactly the record's version of each package.  An
        # earlier tools/rebuild named the file rebuild: an older record's
        # pins there would vie with these.
        (root / "etc/apt/preferences.d").mkdir(parents=True, exist_ok=True)
        (root / "etc/apt/preferences.d/rebuild").unlink(missing_ok=True)
        (root / "etc/apt/preferences.d/pinned").write_text(debian.pins(record.packages))
        for deb in Path("/var/cache/apt/archives").glob("*.deb"):
            try:
                os.link(deb, root / "var/cache/apt/archives" / deb.name)
            except OSError:
                pass
        # Without an fsync per file, as mmdebstrap installs a new system:
        # ROOT is a builder's, made again where a crash leaves it half done.
        names = " ".join(package.split("=")[0] for package in record.packages)
        debian.logged(work / "apt.log", f"apt-get install in {root}",
                      ["chroot", str(root), "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                       "DEBIAN_FRONTEND=noninteractive", "sh", "-c",
                       "apt-get update -qq && apt-get install -y -qq --no-install-recommends --allow-downgrades "
                       f"-o Dpkg::Options::=--force-unsafe-io {names}"])
    wrong = lacking(root, record.packages)
    if wrong:
        raise Failure(f"{root} lacks the record's {' '.join(wrong)}")
    in_root(root, "id rebuilder >/dev/null 2>&1 || useradd --create-home --home-dir /home/rebuilder rebuilder")
    # buildah runs rootless, in a user namespace of the ids that these give.
    in_root(root, 'grep -q "^rebuilder:" /etc/subuid 2>/dev/null || '
                  "usermod --add-subuids 100000-165535 --add-subgids 100000-165535 rebuilder")
    # Nothing but the record's packages: which of a dependency's
    # alternatives the record names depends on which are installed.
    listing = in_root(root, "dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\\n'").stdout
    native = architecture()
    installed = {re.sub(f":({native}|all)$", "", name) for status, name in
                 (line.split() for line in listing.splitlines() if len(line.split()) == 2) if status[0] in "ihr"}
    extra = sorted(installed - {package.split("=")[0] for package in record.packages})
    if extra:
        debian.logged(work / "purge.log", "the packages that the record does not name would not go",
                      ["chroot", str(root), "dpkg", "--purge", "--force-depends", "--force-remove-essential", *extra])
    print(f"rebuild: {root} holds the record's {len(record.packages)} packages and no other ({len(extra)} removed)")
    return root


def release_options(folder: Path, record: Record, work: Path) -> list[str]:
    """What the release is given again: the keys that the set's packages
    carry, as its source package names them for uscan, without the key
    that signed the set; the URL of its repositories; and whether it is
    of the build machine alone."""
    given = []
    try:
        with tarfile.open(folder / f"arglines_{record.version}-1.debian.tar.xz") as debian_tar:
            member = debian_tar.extractfile("debian/upstream/signing-key.asc")
            keys = member.read() if member else b""
    except (OSError, KeyError, tarfile.TarError):
        keys = b""
    if keys:
        (work / "keys.asc").write_bytes(keys)
        for fingerprint in gpg.fingerprints(keys):
            given += ["--publish", fingerprint]
    keyring = folder / releaseset.keyring_name(record.version)
    if keyring.is_file():
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(keyring)], stdout=subprocess.PIPE, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as files:
            member = files.extractfile("./etc/apt/sources.list.d/arglines.sources")
            sources = member.read().decode() if member else ""
        url = re.search(r"^URIs: (.*)/deb$", sources, re.M)
        if url:
            given += ["--repo", url[1]]
    debs = releaseset.named(releaseset.sums_read(folder / releaseset.SUMS), "deb")
    if len(debs) <= 1:
        given.append("--host-only")
    return given


REBUILD_SH = """set -e
umask 077
cd "$1"
export GNUPGHOME="$1/../gnupg"
if [ -s keys.asc ]; then
	mkdir -m 700 -p "$GNUPGHOME" && gpg --batch --quiet --import keys.asc 2>/dev/null
fi
tar -xzf "$2"
exec "arglines-$3/tools/release" --source "$2" "${@:4}" set
"""


def rebuilt(folder: Path, record: Record, root: Path, work: Path) -> tuple[Path, Path]:
    """The set made again from its tarball alone, as another builder:
    another user, home, umask, time zone, locale, host name and CPU count
    (all the machine's CPUs but one, and one at least, where a release
    takes them all; which of them, by this run's number), in a folder
    five levels down, with the caller's environment gone."""
    stage(f"rebuilding from {record.tarball} alone, as another builder")
    cpus = len(os.sched_getaffinity(0))
    count = max(cpus - 1, 1)
    first = os.getpid() % (cpus - count + 1)
    given = release_options(folder, record, work)
    # A folder of this run's own, so that rebuilds of several sets can
    # share ROOT once its packages are in place.
    top = Path(tempfile.mkdtemp(prefix="rebuild.", dir=root / "home/rebuilder"))
    deep = Path("/") / top.relative_to(root) / "b/c/d/e"
    (root / deep.relative_to("/")).mkdir(parents=True)
    inside = root / deep.relative_to("/")
    cp(folder / record.tarball, inside)
    # The source package names the tarball's signature, as it was published.
    if (folder / f"{record.tarball}.asc").is_file():
        cp(folder / f"{record.tarball}.asc", inside)
    if (work / "keys.asc").is_file():
        cp(work / "keys.asc", inside)
    (inside / "rebuild.sh").write_text(REBUILD_SH)
    subprocess.run(["chroot", str(root), "chown", "-R", "rebuilder:rebuilder", str(Path("/") / top.relative_to(root))],
                   check=True)
    # ROOT becomes the mount namespace's root (pivot_root), not a chroot
    # inside it, where the kernel would refuse buildah its user namespace;
    # the machine's own root, put aside on ROOT's /mnt, goes with its umount.
    debian.logged(work / "release.log", f"the release from {record.tarball}", [
        "unshare", "--mount", "--uts", "--propagation", "private", "--", "sh", "-c",
        'mount --bind "$1" "$1" && mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" && hostname rebuilder && '
        'cd "$1" && pivot_root . mnt && /mnt/usr/bin/umount -l /mnt && shift && exec "$@"', "sh", str(root),
        "taskset", "-c", f"{first}-{first + count - 1}", "chroot", "--userspec=rebuilder:rebuilder", "/",
        "/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/rebuilder", "TZ=Pacific/Kiritimati",
        "LANG=C.UTF-8", "DEB_BUILD_OPTIONS=nocheck",
        "bash", str(deep / "rebuild.sh"), str(deep), record.tarball, record.version, *given])
    return top, inside / "set"


def built(buildinfo: Path) -> list[str]:
    """The checksums of what a .deb's build made, as its record lists them."""
    return releaseset.record_fields(buildinfo.read_text()).get("Checksums-Sha256", "").splitlines()


def compared(folder: Path, again: Path) -> tuple[list[str], list[str], int]:
    """Every file of FOLDER's SHA256SUMS and its provenance, and what each
    .deb's build record lists, against AGAIN's: the lines that say so,
    the names that differ, and how many build records there were."""
    names = list(releaseset.sums_read(folder / releaseset.SUMS)) + [found.name for found in
                                                                      releaseset.named(os.listdir(folder), "provenance")]
    lines, differ = [], []
    for name in names:
        same = (again / name).is_file() and filecmp.cmp(folder / name, again / name, shallow=False)
        lines.append(f"{'same:   ' if same else 'DIFFERS:'} {name}")
        if not same:
            differ.append(name)
    # Debian's records of each .deb's build tell the builder's own date
    # and environment: of them, the checksums of what each build made.
    records = [folder / found.name for found in releaseset.named(os.listdir(folder), "debian-record")
               if found.name.endswith(".buildinfo")]
    for record in records:
        same = (again / record.name).is_file() and built(record) == built(again / record.name)
        lines.append(f"{'same:   ' if same else 'DIFFERS:'} what {record.name} lists")
        if not same:
            differ.append(record.name)
    return lines, differ, len(records)


def rebuild(ask: Asked) -> None:
    record = the_set(ask.folder, ask.keyring) if ask.folder else packages_here()
    codename = re.search(r'^VERSION_CODENAME="?([^"\n]*)"?$', Path("/etc/os-release").read_text(), re.M)
    if not codename:
        raise Failure("/etc/os-release names no VERSION_CODENAME: run it on a Debian machine")
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        sources = machine_sources(work, ask.mirror, codename[1])
        missing_checked(work, record)
        root = system_made(work, ask, record, sources, codename[1])
        if not ask.folder:
            return
        top, again = rebuilt(ask.folder, record, root, work)
        try:
            stage("comparing every file")
            lines, differ, records = compared(ask.folder, again)
            print("\n".join(lines))
            if differ:
                # The first few, as the rest most often differ alike.
                for name in differ[:3]:
                    if not (again / name).exists():
                        print(f"== {name}: not rebuilt")
                        continue
                    print(f"== diffoscope {name}", flush=True)
                    report = subprocess.run(["diffoscope", "--no-progress", "--text", "-", str(ask.folder / name),
                                             str(again / name)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    print("".join(report.stdout.splitlines(keepends=True)[:60]), end="")
                raise Failure(f"{len(differ)} of {record.files} files and {records} build records differ from the rebuild: "
                              f"{' '.join(differ)}")
            said = "1 build's record lists" if records == 1 else f"{records} builds' records list"
            print(f"rebuild: all {record.files} files and the provenance are the same bytes, and the {said} the same")
        finally:
            shutil.rmtree(top, ignore_errors=True)


def main(argv: list[str] | None = None) -> int:
    # Its lines in order among what the commands it runs print.
    sys.stdout.reconfigure(line_buffering=True)  # type: ignore[attr-defined]
    try:
        rebuild(asked(sys.argv[1:] if argv is None else argv))
    except Failure as failure:
        print(f"rebuild: {failure.args[0]}", file=sys.stderr)
        return failure.status
    return 0
