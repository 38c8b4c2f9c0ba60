"""pacman's packages: one of each static tarball whose architecture an
Arch-family distribution has, and the Arch source package (built), each
package with its signature beside it (beside); and the pacman
repositories, pacman/ARCH/ in a state: every version's
package with its .sig, and the database arglines.db and its files list
arglines.files (links to their .tar.gz, as repo-add makes them), each
signed.  pacman's database lists one version of a package: the newest
published, made anew by repo-add and packed again at the release's time,
as tools/release packs its archives, so that the same publish makes the
same bytes; pacman -U takes any other by its address."""
import base64
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

from . import gpg
from .building import Run, makepkg, pack, say, signed
from .cyclonedx import Bom, Component, file_component, generic
from .files import added, cp, linked, sha256, sums_failed
from .releaseset import Entry, ReleaseSet, named, version_key
from .repository import Context
from .run import Failure, command
from .static import tops
from .targets import Row, has

FOLDER = "pacman"
DATABASES = ("db", "files")
# What a pacman repository holds besides its packages and their signatures.
INDEXES = {f"arglines.{part}{ending}" for part in DATABASES for ending in ("", ".tar.gz", ".sig", ".tar.gz.sig")}


def packaged(rows: list[Row]) -> dict[str, str]:
    """Debian's name of each architecture that has a static tarball and a
    pacman package, by pacman's, of ROWS (tools/targets.tsv's)."""
    return {row["pacman"]: row["deb"] for row in rows if has(row["static"]) and has(row["pacman"])}


def arch_of(name: str) -> str:
    return name.removesuffix(".sig").removesuffix(".pkg.tar.zst").rsplit("-", 1)[-1]


def published(sums: dict[str, str], version: str) -> dict[str, str]:
    """A set's packages and their signatures, by their names in pacman/."""
    taken = {}
    for found in named(sums, "pacman"):
        taken[f"{found.arch}/{found.name}"] = found.name
        taken[f"{found.arch}/{found.name}.sig"] = f"{found.name}.sig"
    return taken


def home(name: str) -> Path | None:
    return Path(arch_of(name)) if name.endswith((".pkg.tar.zst", ".pkg.tar.zst.sig")) else None


def same(published: Path, from_set: Path) -> bool:
    """A package as the repository serves it is the set's, byte for byte."""
    return sha256(published) == sha256(from_set)


def arches(repo: Path) -> list[Path]:
    return sorted(path for path in repo.iterdir() if path.is_dir()) if repo.is_dir() else []


def packages(repo: Path) -> list[Path]:
    return [path for arch in arches(repo) for path in sorted(arch.glob("arglines-*.pkg.tar.zst*"))]


def carry(cur: Path | None, new: Path, leave: set[str]) -> None:
    """The state before's packages linked into NEW, but those named LEAVE;
    every architecture's repository stays, if empty, for the pacman
    systems that name it."""
    if cur is None:
        return
    new.mkdir(parents=True)
    for arch in arches(cur):
        (new / arch.name).mkdir()
    for path in packages(cur):
        if path.name not in leave:
            linked(path, new / path.parent.name)


def add(s: ReleaseSet, new: Path, context: Context) -> None:
    """S's packages, each signed by KEY as the repository is."""
    signer = context.signer
    for name, source in sorted(published(s.sums, s.version).items()):
        if not name.endswith(".sig"):
            added(s.path / source, new / arch_of(name))
            signer.detached(name.split("/")[-1], new / name, new / f"{name}.sig")


def newest(arch: Path) -> Path | None:
    found = sorted(arch.glob(f"arglines-*-{arch.name}.pkg.tar.zst"),
                   key=lambda p: version_key(p.name.removesuffix(f"-{arch.name}.pkg.tar.zst")))
    return found[-1] if found else None


def entry_of(package: Path) -> str:
    return package.name.removesuffix(".pkg.tar.zst").rsplit("-", 1)[0]


def desc(text: str) -> dict[str, list[str]]:
    """A database entry's desc: each %FIELD%'s lines."""
    fields: dict[str, list[str]] = {}
    for block in text.split("\n\n"):
        lines = block.strip("\n").splitlines()
        if lines and re.fullmatch(r"%[A-Z0-9]+%", lines[0]):
            fields[lines[0].strip("%")] = lines[1:]
    return fields


def repo_added(db: Path, package: Path) -> None:
    """repo-add goes on where a command inside it fails, leaving the field
    it was for out: DB's entry of PACKAGE must have each, its signature
    and size, and the package's files."""
    entry = entry_of(package)
    again = "run the same command again"
    try:
        with tarfile.open(db / "arglines.db.tar.gz") as archive:
            member = archive.extractfile(f"{entry}/desc")
            fields = desc(member.read().decode()) if member else {}
        with tarfile.open(db / "arglines.files.tar.gz") as archive:
            member = archive.extractfile(f"{entry}/files")
            files = member.read().decode() if member else ""
    except (tarfile.TarError, KeyError, OSError):
        raise Failure(f"repo-add made no whole database of {package.name}: {again}") from None
    for field in ("FILENAME", "NAME", "BASE", "VERSION", "DESC", "CSIZE", "ISIZE", "MD5SUM", "SHA256SUM", "PGPSIG", "URL",
                  "LICENSE", "ARCH", "BUILDDATE", "PACKAGER"):
        if field not in fields:
            raise Failure(f"repo-add left %{field}% out of {package.name}'s entry: {again}")
    signature = base64.b64encode(Path(f"{package}.sig").read_bytes()).decode()
    if fields["CSIZE"] != [str(package.stat().st_size)] or fields["PGPSIG"] != [signature]:
        raise Failure(f"repo-add wrote another size or signature into {package.name}'s entry: {again}")
    listing = command(f"reading {package.name}", ["bsdtar", "-tf", str(package)]).decode()
    held = sorted({name for name in listing.splitlines() if not name.startswith(".")})
    if files.strip("\n").splitlines() != ["%FILES%"] + held:
        raise Failure(f"repo-add's files list of {package.name} is not the package's: {again}")


def index(new: Path, cur: Path | None, context: Context) -> list[Path]:
    """Each architecture's database of its newest package, or an empty one
    where every version was withdrawn, packed as tools/release packs and
    signed, the database and its files list alike; what clients fetch first."""
    when, signer, work = context.when, context.signer, context.work
    firsts = []
    for arch in arches(new):
        package = newest(arch)
        db = work / f"pacman-{arch.name}"
        db.mkdir()
        if package is not None:
            command(f"repo-add, for {arch.name}", ["repo-add", "--quiet", str(db / "arglines.db.tar.gz"), str(package)])
            repo_added(db, package)
        for part in DATABASES:
            unpacked = db / "unpacked"
            shutil.rmtree(unpacked, ignore_errors=True)
            unpacked.mkdir()
            if package is not None:
                with tarfile.open(db / f"arglines.{part}.tar.gz") as archive:
                    archive.extractall(unpacked)
            packed = arch / f"arglines.{part}.tar.gz"
            command(f"making the pacman database for {arch.name}",
                    ["tar", "--sort=name", "--owner=root:0", "--group=root:0", f"--mtime=@{when}", "--mode=go-w,a+r",
                     "--format=ustar", "--use-compress-program=gzip -9n", "-cf", str(packed), "--files-from=/dev/null",
                     "--", *([entry_of(package)] if package else [])], cwd=unpacked)
            signer.detached(f"the pacman database for {arch.name}", packed, Path(f"{packed}.sig"))
            (arch / f"arglines.{part}").symlink_to(packed.name)
            (arch / f"arglines.{part}.sig").symlink_to(f"{packed.name}.sig")
            firsts += [packed, Path(f"{packed}.sig")]
    return firsts


def check(whose: str, repo: Path, keyring: Path, version: str, context: Context) -> None:
    """The repositories in REPO as pacman checks them with KEYRING, the
    keys that pacman's users add (arglines-keys.gpg, whatever VERSION):
    each database by its signature, each package by its own and by the
    database's SHA-256 where it lists it."""
    to_do = context.to_do
    again = "put the files that were published back, then publish again"
    for arch in arches(repo):
        for part in DATABASES:
            if not gpg.verified(keyring, arch / f"arglines.{part}.sig", arch / f"arglines.{part}"):
                raise Failure(f"{whose}'s pacman database arglines.{part} for {arch.name} does not verify with the keys"
                              f" of arglines-keys.gpg: {to_do}")
        listed: dict[Path, str] = {}
        try:
            with tarfile.open(arch / "arglines.db") as archive:
                for member in archive.getmembers():
                    if member.name.endswith("/desc"):
                        read = archive.extractfile(member)
                        fields = desc(read.read().decode()) if read else {}
                        listed[arch / fields["FILENAME"][0]] = fields["SHA256SUM"][0]
        except (tarfile.TarError, KeyError, IndexError, OSError):
            raise Failure(f"{whose}'s pacman database for {arch.name} cannot be read: {to_do}") from None
        if sums_failed(listed):
            raise Failure(f"in {whose}, a package for {arch.name} differs from what its signed database says: {again}")
        for path in sorted(arch.iterdir()):
            if path.name in INDEXES or path.name.endswith(".pkg.tar.zst.sig"):
                continue
            if path.name.endswith(".pkg.tar.zst"):
                if not gpg.verified(keyring, Path(f"{path}.sig"), path):
                    raise Failure(f"in {whose}, {FOLDER}/{arch.name}/{path.name} does not verify by its signature: {again}")
            else:
                raise Failure(f"in {whose}, {FOLDER}/{arch.name}/{path.name} is in no signed index: take it out, then"
                              " publish again")


# ---- the packages ----
def built(run: Run) -> None:
    """The packages for pacman: one of each static tarball whose
    architecture an Arch-family distribution has, by makepkg from
    packaging/arch/static; and the Arch source package,
    packaging/arch/PKGBUILD with the sum of this release's tarball and the
    fingerprints of its keys written in."""
    say("release: the packages for pacman, by makepkg")
    builds, tarballs = [], tops(run.targets, run.version)
    for pacman, deb in packaged(run.targets).items():
        static = run.work / "set" / f"{tarballs[deb]}.tar.gz"
        if not static.is_file():
            continue
        folder = run.work / "pacman" / pacman
        (folder / "startdir").mkdir(parents=True)
        (folder / "out").mkdir()
        cp("packaging/arch/static/PKGBUILD", folder / "startdir")
        cp(static, folder / "startdir" / f"arglines-{run.version}-{pacman}.tar.gz")
        (folder / "makepkg.conf").write_text(Path("packaging/arch/makepkg.conf").read_text() + f"CARCH={pacman}\n")
        log = open(f"{folder}.log", "wb")
        builds.append((folder, log, subprocess.Popen(makepkg(folder, "--nodeps", "--noconfirm"), stdout=log,
                                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)))
    failed = []
    for folder, log, build in builds:
        build.wait()
        log.close()
        if build.returncode != 0:
            failed.append(folder)
    for folder in sorted(failed):
        print("".join(Path(f"{folder}.log").read_text(errors="replace").splitlines(keepends=True)[-20:]), end="", flush=True)
    if failed:
        raise Failure(f"makepkg, for {' '.join(folder.name for folder in sorted(failed))}")
    for package in sorted((run.work / "pacman").glob("*/out/*.pkg.tar.zst")):
        cp(package, run.work / "set")

    # Without keys there is no signature to check the tarball by.
    if not run.fingerprints:
        return
    folder = run.work / "arch/arglines"
    folder.mkdir(parents=True)
    digest = sha256(run.work / "set" / run.tarball)
    fingerprints = " ".join(f"'{fpr}'" for fpr in run.fingerprints)
    # It fetches the tarball from where the set is published: --repo's
    # URL, or the project's, the PKGBUILD's url.
    pkgbuild = Path("packaging/arch/PKGBUILD").read_text()
    project = re.search(r"^url='(.*)'$", pkgbuild, re.M)
    if not project:
        raise Failure("packaging/arch/PKGBUILD has no url='…' line")
    served = run.repo.removesuffix("/") + "/" if run.repo else project[1]
    lines = []
    for line in pkgbuild.splitlines(keepends=True):
        line = line.replace("'@SHA256@'", f"'{digest}'", 1)
        if line.rstrip("\n") == "validpgpkeys=(@FINGERPRINTS@)":
            line = f"validpgpkeys=({fingerprints})\n"
        if line.startswith('source=("$url$pkgver/'):
            line = f'source=("{served}$pkgver/' + line[len('source=("$url$pkgver/'):]
        lines.append(line)
    (folder / "PKGBUILD").write_text("".join(lines))
    # .SRCINFO as makepkg --printsrcinfo writes it (in_step checks the
    # tree's), with the same values written in.
    srcinfo, start = [], f"\tsource = {project[1]}"
    for line in Path("packaging/arch/.SRCINFO").read_text().splitlines():
        if line == "\tsha256sums = @SHA256@":
            srcinfo.append(f"\tsha256sums = {digest}")
        elif line.startswith(start):
            srcinfo.append(f"\tsource = {served}" + line[len(start):])
        elif line == "\tvalidpgpkeys = @FINGERPRINTS@":
            srcinfo += [f"\tvalidpgpkeys = {fpr}" for fpr in run.fingerprints]
        else:
            srcinfo.append(line)
    (folder / ".SRCINFO").write_text("".join(line + "\n" for line in srcinfo))
    both = (folder / "PKGBUILD").read_text() + (folder / ".SRCINFO").read_text()
    if re.search(r"@[A-Z]*@", both):
        raise Failure("packaging/arch/PKGBUILD or .SRCINFO holds a value that the release does not write in")
    if f'source=("{served}$pkgver/' not in (folder / "PKGBUILD").read_text() or \
            f"\tsource = {served}{run.version}/" not in (folder / ".SRCINFO").read_text():
        raise Failure("packaging/arch/PKGBUILD's or .SRCINFO's source is not the project's URL, which the release writes the"
                      " set's in place of")
    pack(run, run.work / "arch", "arglines", "arglines", run.work / "set" / f"arglines-{run.version}-1.src.tar.gz")


def beside(run: Run, names: list[str]) -> None:
    """With --sign, each package's signature, beside it, where pacman
    checks it."""
    if run.key:
        for package in named(names, "pacman"):
            signed(run, package.name, run.work / "set" / package.name, run.work / "beside" / f"{package.name}.sig",
                   armor=False)


# ---- in the SBOM ----
def described(bom: Bom, found: Entry, path: str) -> Component | None:
    """A pacman package's component, with what its static program carries
    inside, or the Arch source package's; None for a file of another
    format."""
    if found.kind == "arch-source":
        return file_component(found.name, path, generic(bom.version, bom.url, found.name), "file", bom.version)
    deb = packaged(bom.targets).get(found.arch)
    if found.kind != "pacman" or found.version != bom.version or deb is None:
        return None
    # The tarball's program, as the package carries it.
    component = file_component(found.name, path, f"pkg:alpm/arglines/arglines@{bom.version}-1?arch={found.arch}",
                               "application", f"{bom.version}-1")
    return bom.carrying(component, [dict(c, **{"bom-ref": f"{found.name}#{c['name']}"})
                                    for c in bom.carried.get(deb, [])])
