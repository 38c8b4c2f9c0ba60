"""Debian's packages: the Debian source package and the host's .deb
built from it, and the keyring package (built), with --sign their
records signed by debsign (beside); and the APT repository,
deb/ in a state: every .deb, keyring package and source package in
pool/main/, indexed by apt-ftparchive under
packaging/repository/apt-ftparchive.conf, its Release signed (InRelease
and Release.gpg)."""
import glob
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

from debian.deb822 import Packages, Release, Sources

from . import gpg
from .building import Run, exported, first_replaced, logged, say, url_written
from .cyclonedx import Bom, Component, file_component, generic
from .files import added, copied, cp, cp_tree, linked, listed_checked, sha256, sums_failed
from .releaseset import Entry, ReleaseSet, epoch_of, keyring_name, named, version_key
from .repository import Context
from .run import Failure, command

FOLDER = "deb"
# The kinds of a set's files that the pool takes.
KINDS = ("deb", "dsc", "debian-tarball", "source", "keyring-deb", "keyring-dsc", "keyring-tarball")
POOL = Path("pool/main")
DISTS = Path("dists/stable")


def published(sums: dict[str, str], version: str) -> dict[str, str]:
    """The files of a set (by SUMS, its SHA256SUMS) that the pool takes:
    each one's name in the set, by its path in the repository."""
    taken = {}
    for found in named(sums, *KINDS):
        if found.kind != "source":
            taken[f"{POOL}/{found.name}"] = found.name
        elif found.version == version:
            # The upstream tarball by the name that the .dsc gives it.
            taken[f"{POOL}/arglines_{version}.orig.tar.gz"] = found.name
            taken[f"{POOL}/arglines_{version}.orig.tar.gz.asc"] = f"{found.name}.asc"
    return taken


def home(name: str) -> Path | None:
    """The folder of the repository that holds a package of this name."""
    return None if name.endswith((".rpm", ".pkg.tar.zst", ".pkg.tar.zst.sig")) else POOL


def packages(repo: Path) -> list[Path]:
    return sorted(path for path in (repo / POOL).iterdir() if path.is_file()) if (repo / POOL).is_dir() else []


def pooled(repo: Path, pattern: str) -> list[str]:
    """The versions of the packages in the pool whose names PATTERN's one
    group takes them from, oldest first."""
    found = [m[1] for path in packages(repo) if (m := re.fullmatch(pattern, path.name))]
    return sorted(found, key=version_key)


def versions(repo: Path) -> list[str]:
    """The versions of arglines that the pool holds, by its .dsc."""
    return pooled(repo, r"arglines_(.*)-[^-]*\.dsc")


def keyring_versions(repo: Path) -> list[str]:
    return pooled(repo, re.escape(keyring_name("@")).replace("@", "(.*)"))


def keyring_package(repo: Path, version: str) -> Path:
    return repo / POOL / keyring_name(version)


def same(published: Path, from_set: Path) -> bool:
    """A package as the pool serves it is the set's, byte for byte."""
    return sha256(published) == sha256(from_set)


def carry(cur: Path | None, new: Path, leave: set[str]) -> None:
    """The state before's packages linked into NEW, but those named LEAVE,
    and its indexes copied."""
    (new / POOL).mkdir(parents=True)
    if cur is None:
        return
    for path in packages(cur):
        if path.name not in leave:
            linked(path, new / POOL)
    copied(cur / "dists", new / "dists")


def add(s: ReleaseSet, new: Path, context: Context) -> None:
    for name, source in sorted(published(s.sums, s.version).items()):
        added(s.path / source, new / POOL, Path(name).name)


def date_of(release: Path) -> int:
    for line in release.read_text().splitlines():
        if line.startswith("Date: "):
            return epoch_of(line[6:], f"{release}'s Date")
    raise Failure(f"{release} has no Date")


def index(new: Path, cur: Path | None, context: Context) -> list[Path]:
    """apt-ftparchive's indexes of the whole pool, by hash, dated at the
    context's time or a second after the Release before where that is
    later (apt ignores a Release older than the one it has), which then
    becomes the context's time; the Release signed last.  Its cache of
    what each package holds goes in the run's scratch folder: Berkeley DB
    waits seconds for room at each database that it cannot make, where
    the indexes' own writes fail at once."""
    conf, work, cache, signer = context.conf, context.work, context.scratch, context.signer
    release = new / DISTS / "Release"
    if release.exists():
        context.when = max(context.when, date_of(release) + 1)
    when = context.when
    archs = sorted({m[1] for path in packages(new) if (m := re.fullmatch(r"[^_]*_[^_]*_(.*)\.deb", path.name))} - {"all"})
    if not archs:
        raise Failure("the APT repository would hold no package")
    listed = re.search(r'^\tArchitectures "(.*)";$', conf.read_text(), re.M)
    for arch in archs + ["source"]:
        if not listed or arch not in listed[1].split():
            raise Failure(f"the pool holds packages for {arch}, which {conf} does not list")
        (new / DISTS / "main" / ("source" if arch == "source" else f"binary-{arch}")).mkdir(parents=True, exist_ok=True)
    dated = time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(when))
    # generate reads its cache's folder from its configuration file alone.
    cached = cache / "apt-ftparchive.conf"
    cached.write_text(f'#include "{conf}";\nDir::CacheDir "{cache}/";\n')
    ftparchive = ["apt-ftparchive", "-c", str(cached), "-o", f"APT::FTPArchive::Release::Architectures={' '.join(archs)}",
                  "-o", f"APT::FTPArchive::Release::Date={dated}"]
    command("apt-ftparchive generate", ftparchive + ["generate", str(cached)], cwd=new)
    for name in ("Release", "InRelease", "Release.gpg"):
        (new / DISTS / name).unlink(missing_ok=True)
    (work / "Release").write_bytes(command("apt-ftparchive release", ftparchive + ["release", str(DISTS)], cwd=new))
    (work / "Release").rename(release)
    signer.detached("the APT repository", release, new / DISTS / "Release.gpg", armor=True)
    signer.clearsigned("the APT repository", release, new / DISTS / "InRelease")
    return firsts(new)


def firsts(repo: Path) -> list[Path]:
    """What clients fetch first."""
    return [repo / DISTS / name for name in ("Release", "Release.gpg", "InRelease")]


def check(whose: str, repo: Path, keyring: Path, version: str, context: Context) -> None:
    """The repository REPO is what its Release, signed by a key of
    KEYRING (those of VERSION's keyring package), says: every index by
    the Release's SHA-256, every file in the pool by the signed index
    that lists it."""
    dists, to_do, keys_named = repo / DISTS, context.to_do, f"arglines {version}'s keyring package"
    inside = context.scratch / "Release.signed"
    if (not gpg.verified(keyring, dists / "InRelease", output=inside)
            or not gpg.verified(keyring, dists / "Release.gpg", dists / "Release")
            or inside.read_bytes() != (dists / "Release").read_bytes()):
        raise Failure(f"{whose}'s APT Release does not verify with the keys of {keys_named}: {to_do}")
    indexes = {entry["name"]: entry["sha256"] for entry in Release(inside.read_bytes()).get("SHA256", [])}
    if sums_failed({dists / name: digest for name, digest in indexes.items()}):
        raise Failure(f"in {whose}, an index differs from what its signed Release says: {to_do}")
    listed: dict[Path, str] = {}
    for name in indexes:
        if re.fullmatch(r"main/binary-[^/]*/Packages", name):
            with open(dists / name) as file:
                for package in Packages.iter_paragraphs(file, use_apt_pkg=False):
                    listed[repo / package["Filename"]] = package["SHA256"]
        elif name == "main/source/Sources":
            with open(dists / name) as file:
                for source in Sources.iter_paragraphs(file, use_apt_pkg=False):
                    for entry in source.get("Checksums-Sha256", []):
                        listed[repo / source["Directory"] / entry["name"]] = entry["sha256"]
    listed_checked(whose, FOLDER, repo, listed, packages(repo))


# ---- the packages ----
def built(run: Run) -> None:
    """The Debian source package, and the host's .deb built from it; with
    --repo, the keyring package."""
    say("release: the Debian source package, and the host's .deb from it")
    sources, version = run.sources, run.version
    sources.mkdir()
    cp(run.work / "set" / run.tarball, sources / f"arglines_{version}.orig.tar.gz")
    if (run.work / f"{run.tarball}.asc").is_file():
        cp(run.work / f"{run.tarball}.asc", sources / f"arglines_{version}.orig.tar.gz.asc")
    subprocess.run(["tar", "-xzf", str(sources / f"arglines_{version}.orig.tar.gz"), "-C", str(sources)], check=True)
    # uscan checks a new upstream tarball against the keys of this release.
    if run.fingerprints:
        (sources / f"arglines-{version}/debian/upstream/signing-key.asc").write_bytes(exported(run.fingerprints, armor=True))
    # The suite runs in both builds of the host's packages, but in a set
    # that is not a release (--host-only), or where the caller's
    # DEB_BUILD_OPTIONS say nocheck, as a rebuild that compares bytes does:
    # the tests change none.
    deb_check: list[str] = []
    if run.host_only or "nocheck" in os.environ.get("DEB_BUILD_OPTIONS", "").split():
        deb_check, run.nocheck = ["-Pnocheck"], "nocheck"
    # The source package alone, then the .deb and its records, as a build
    # daemon makes them from the .dsc.
    log = run.work / "deb.log"
    logged(log, "dpkg-source -b", ["dpkg-source", "-b", f"arglines-{version}"], cwd=sources)
    logged(log, "dpkg-buildpackage", ["dpkg-buildpackage", "-b", "-us", "-uc", *deb_check], cwd=sources / f"arglines-{version}",
           env={"DEB_BUILD_OPTIONS": run.nocheck})
    run.revision = f"{version}-1"
    for name in (f"arglines_{run.revision}.dsc", f"arglines_{run.revision}.debian.tar.xz", f"arglines_{run.revision}_{run.arch}.deb"):
        cp(sources / name, run.work / "set")
    for name in (f"arglines_{run.revision}_{run.arch}.buildinfo", f"arglines_{run.revision}_{run.arch}.changes"):
        cp(sources / name, run.work / "records")
    shutil.rmtree(sources / f"arglines-{version}")
    if run.repo:
        keyring_built(run)


def keyring_built(run: Run) -> None:
    """The keyring package, which points apt at the release's repository
    and carries the keys it trusts, built by dpkg-buildpackage from
    packaging/arglines-archive-keyring, filled in with what only the
    release knows: the keys and the URL.  arglines does not depend on it:
    apt keeps back an upgrade that brings a new dependency."""
    say(f"release: the keyring package, for {run.repo}")
    keyring = run.work / "keyring"
    folder = keyring / f"arglines-archive-keyring-{run.version}"
    keyring.mkdir()
    cp_tree("packaging/arglines-archive-keyring", folder)
    with open(folder / "arglines-archive-keyring.gpg", "ab") as file:
        for fpr in run.fingerprints:
            file.write(exported([fpr]))
    url_written(folder / "arglines.sources", run.repo)
    # The newest changelog entry names the keys, so that a key change
    # shows in the package that users install.
    listed = "\n".join(f"    - {fpr}" for fpr in run.fingerprints)
    first_replaced(folder / "debian/changelog", r"^(  \* .*)$", f"\\1\n  * Its keys, by fingerprint:\n{listed}")
    log = run.work / "keyring.log"
    logged(log, "dpkg-source -b, the keyring", ["dpkg-source", "-b", "."], cwd=folder)
    logged(log, "dpkg-buildpackage, the keyring", ["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=folder)
    for name in (f"arglines-archive-keyring_{run.version}.dsc", f"arglines-archive-keyring_{run.version}.tar.xz",
                 f"arglines-archive-keyring_{run.version}_all.deb"):
        cp(keyring / name, run.work / "set")
    for record in sorted(glob.glob(f"{keyring}/arglines-archive-keyring_{run.version}_*.buildinfo")) + \
            sorted(glob.glob(f"{keyring}/arglines-archive-keyring_{run.version}_*.changes")):
        cp(record, run.work / "records")


def beside(run: Run, names: list[str]) -> None:
    """With --sign, Debian's record of each build (its .changes, and the
    .buildinfo that it lists) signed by debsign, as Debian's archive takes
    an upload."""
    if run.key:
        for changes in sorted((run.work / "records").glob("*.changes")):
            logged(run.work / "debsign.log", f"debsign {changes.name}", ["debsign", "--no-conf", f"-k{run.key}", str(changes)])


# ---- in the SBOM ----
def described(bom: Bom, found: Entry, path: str) -> Component | None:
    """A .deb's or a Debian source package's (or one of its files')
    component, and what a .deb depends on; None for a file of another
    format."""
    if found.kind in ("deb", "keyring-deb"):
        package, revision, arch = found.name[:-len(".deb")].split("_")
        component = file_component(found.name, path, f"pkg:deb/arglines/{package}@{revision}?arch={arch}",
                                   "application", revision, package)
        depends = command(f"reading {found.name}", ["dpkg-deb", "-f", path, "Depends"]).decode().strip()
        for requirement in filter(None, (d.strip() for d in depends.split(","))):
            name = requirement.split()[0]
            bom.external(found.name, {"type": "library", "bom-ref": f"deb:{requirement}", "name": name, "scope": "required",
                                      "description": f"Depends: {requirement}, which the system installs",
                                      "purl": f"pkg:deb/debian/{name}"})
        return component
    if found.kind in ("dsc", "keyring-dsc"):
        package, revision = found.name[:-len(".dsc")].split("_")
        return file_component(found.name, path, f"pkg:deb/arglines/{package}@{revision}?arch=source", "file",
                              revision, package)
    if found.kind in ("debian-tarball", "keyring-tarball"):
        return file_component(found.name, path, generic(bom.version, bom.url, found.name), "file", bom.version)
    return None
