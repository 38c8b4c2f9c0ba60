"""RPM's packages: the SRPM and the host's .rpm rebuilt from it, and the
release package (built); and the RPM repository, rpm/ in a state: every
.rpm and SRPM, signed with rpmsign, its repodata from createrepo_c
--update, repomd.xml signed (repomd.xml.asc)."""
import gzip
import os
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from . import gpg
from .building import SRPM_DEFINES, Run, exported, first_replaced, logged, output, say, url_written
from .cyclonedx import Bom, Component, file_component
from .files import copied, cp, linked, listed_checked, sums_failed
from .releaseset import Entry, ReleaseSet, named, release_name
from .repository import Context
from .run import CommandFailed, Failure, command

FOLDER = "rpm"
# The kinds of a set's files that the repository takes.
KINDS = ("rpm", "srpm", "release-rpm", "release-srpm")
REPO = "{http://linux.duke.edu/metadata/repo}"
COMMON = "{http://linux.duke.edu/metadata/common}"


def published(sums: dict[str, str], version: str) -> dict[str, str]:
    return {found.name: found.name for found in named(sums, *KINDS)}


def home(name: str) -> Path | None:
    return Path(".") if name.endswith(".rpm") else None


def packages(repo: Path) -> list[Path]:
    return sorted(repo.glob("*.rpm")) if repo.is_dir() else []


def release_package(repo: Path, version: str) -> Path:
    return repo / release_name(version)


def same(published: Path, from_set: Path) -> bool:
    """An .rpm as the repository serves it, signed here, is the set's own,
    unsigned: rpm finds its digests whole, and they are the set's (a
    signature leaves the header's and the payload's as they were)."""
    digests = ["rpm", "-qp", "--nosignature", "--qf", "%{SHA256HEADER} %{PAYLOADDIGEST}\n"]
    try:
        command(f"checking {published.name}", ["rpmkeys", "--checksig", "--nosignature", str(published)])
        return command(f"reading {published.name}", [*digests, str(published)]) == \
            command(f"reading {from_set.name}", [*digests, str(from_set)])
    except CommandFailed:
        return False


def carry(cur: Path | None, new: Path, leave: set[str]) -> None:
    new.mkdir(parents=True)
    if cur is None:
        return
    for path in packages(cur):
        if path.name not in leave:
            linked(path, new)
    copied(cur / "repodata", new / "repodata")


def add(s: ReleaseSet, new: Path, context: Context) -> None:
    """S's .rpms, signed here, on copies: the set's own stay unsigned, the
    same bytes whoever makes them, and the signature leaves their
    digests.  Their time is the release's, which createrepo_c records."""
    signer, when = context.signer, context.when
    rpms = context.work / "rpms"
    rpms.mkdir()
    names = sorted(published(s.sums, s.version))
    for name in names:
        shutil.copyfile(s.path / name, rpms / name)
    faked = ["--define", f"_gpg_sign_cmd_extra_args {' '.join(signer.faked())}"] if signer.time is not None else []
    command("rpmsign", ["rpmsign", "--define", f"__gpg {shutil.which('gpg')}", "--define", f"_gpg_name {signer.key}",
                        "--define", "_gpg_digest_algo sha512", *faked, "--addsign", *(str(rpms / name) for name in names)])
    for name in names:
        os.utime(rpms / name, (when, when))
        if (new / name).exists():
            raise Failure(f"{name} is published already")
        (rpms / name).rename(new / name)


def metadata(repomd: Path) -> dict[str, tuple[str, str]]:
    """repomd.xml's metadata files: each one's kind, by its location, and SHA-256."""
    listed = {}
    for data in ElementTree.parse(repomd).getroot().iter(f"{REPO}data"):
        location, checksum = data.find(f"{REPO}location"), data.find(f"{REPO}checksum")
        if location is None or checksum is None or checksum.get("type") != "sha256":
            raise Failure(f"{repomd} names a metadata file without its location or SHA-256")
        listed[location.get("href", "")] = (data.get("type", ""), checksum.text or "")
    return listed


def index(new: Path, cur: Path | None, context: Context) -> list[Path]:
    """createrepo_c's metadata of every .rpm, signed; the state before's
    metadata files beside it, for a client that read its repomd.xml
    before the move, and no older ones."""
    command("createrepo_c", ["createrepo_c", "--update", "--no-database", "--revision", str(context.when),
                             "--set-timestamp-to-revision", "."], cwd=new)
    # createrepo_c's own folders, the metadata before its run and the one
    # it writes, which it leaves behind now and then: the state holds the
    # repository alone.
    for left in [*new.glob("repodata.old.*"), *new.glob(".repodata")]:
        shutil.rmtree(left)
    repodata = new / "repodata"
    keep = {Path(href).name for href in metadata(repodata / "repomd.xml")}
    if cur is not None:
        for href in metadata(cur / "repodata" / "repomd.xml"):
            name = Path(href).name
            keep.add(name)
            if not (repodata / name).exists():
                shutil.copy2(cur / "repodata" / name, repodata / name)
    for path in repodata.iterdir():
        if path.name not in keep | {"repomd.xml", "repomd.xml.asc"}:
            path.unlink()
    context.signer.detached("the RPM repository", repodata / "repomd.xml", repodata / "repomd.xml.asc", armor=True)
    return firsts(new)


def firsts(repo: Path) -> list[Path]:
    return [repo / "repodata" / "repomd.xml", repo / "repodata" / "repomd.xml.asc"]


def check(whose: str, repo: Path, keyring: Path, version: str, context: Context) -> None:
    """The repository REPO is what its repomd.xml, signed by a key of
    KEYRING (those of VERSION's release package), says: every metadata
    file by its SHA-256, every .rpm by the primary's."""
    to_do, keys_named = context.to_do, f"arglines-release {version}"
    repomd = repo / "repodata" / "repomd.xml"
    if not gpg.verified(keyring, repo / "repodata" / "repomd.xml.asc", repomd):
        raise Failure(f"{whose}'s repomd.xml does not verify with the keys of {keys_named}: {to_do}")
    listed = metadata(repomd)
    if sums_failed({repo / href: digest for href, (_, digest) in listed.items()}):
        raise Failure(f"in {whose}, an index differs from what its signed repomd.xml says: {to_do}")
    primary = [href for href, (kind, _) in listed.items() if kind == "primary"]
    if len(primary) != 1:
        raise Failure(f"{whose}'s repomd.xml names no primary: {to_do}")
    rpms: dict[Path, str] = {}
    with gzip.open(repo / primary[0]) as file:
        for package in ElementTree.parse(file).getroot().iter(f"{COMMON}package"):
            checksum, location = package.find(f"{COMMON}checksum"), package.find(f"{COMMON}location")
            if checksum is None or location is None or checksum.get("type") != "sha256":
                raise Failure(f"{whose}'s primary lists a package without its location or SHA-256: {to_do}")
            rpms[repo / location.get("href", "")] = checksum.text or ""
    listed_checked(whose, FOLDER, repo, rpms, packages(repo))


# ---- the packages ----
def built(run: Run) -> None:
    """The SRPM, and the host's .rpm rebuilt from it; with --repo, the
    release package."""
    say("release: the SRPM, and the host's .rpm from it")
    srpm = run.work / "srpm"
    (srpm / "SOURCES").mkdir(parents=True)
    cp(run.work / "set" / run.tarball, srpm / "SOURCES")
    spec = subprocess.run(["tar", "-xOzf", str(run.work / "set" / run.tarball), f"arglines-{run.version}/arglines.spec"],
                          stdout=subprocess.PIPE, check=True).stdout
    (srpm / "arglines.spec").write_bytes(spec)
    log = run.work / "rpm.log"
    logged(log, "rpmbuild -bs", [str(run.work / "source/tools/rpmbuild"), *SRPM_DEFINES, "-bs", "arglines.spec"], cwd=srpm)
    cp(srpm / f"SRPMS/arglines-{run.revision}.src.rpm", run.sources)
    logged(log, "rpmbuild --rebuild", ["tools/rpmbuild", "--define", f"_topdir {run.work}/rpmbuild",
                                       *(["--without", "check"] if run.nocheck else []), "--rebuild",
                                       str(run.sources / f"arglines-{run.revision}.src.rpm")])
    rpm_arch = output(["rpm", "--eval", "%_arch"]).strip()
    cp(run.sources / f"arglines-{run.revision}.src.rpm", run.work / "set")
    cp(run.work / f"rpmbuild/RPMS/{rpm_arch}/arglines-{run.revision}.{rpm_arch}.rpm", run.work / "set")
    if run.repo:
        release_built(run)


def release_built(run: Run) -> None:
    """The release package, which points dnf and zypper at the release's
    repository and carries the keys they trust, built by rpmbuild from
    packaging/rpm/arglines-release, filled in with the keys and the URL.
    arglines does not depend on it, as on the keyring package."""
    say(f"release: the release package, for {run.repo}")
    log = run.work / "release-package.log"
    # dnf and zypper check the metadata's signature and each package's,
    # and stop where the repository cannot be had rather than go on
    # without it.
    folder = run.work / "release-srpm"
    (folder / "SOURCES").mkdir(parents=True)
    cp("packaging/rpm/arglines-release/arglines-release.spec", folder)
    for name in ("packaging/rpm/arglines-release/arglines.repo", "packaging/rpm/arglines-release/README", "LICENSE"):
        cp(name, folder / "SOURCES")
    # dnf and zypper import each key of the file that gpgkey names.
    with open(folder / "SOURCES/RPM-GPG-KEY-arglines", "ab") as file:
        for fpr in run.fingerprints:
            file.write(exported([fpr], armor=True))
    for name in ("SOURCES/arglines.repo", "SOURCES/README"):
        url_written(folder / name, run.repo)
    listed = "\n".join(f"  {fpr}" for fpr in run.fingerprints)
    first_replaced(folder / "arglines-release.spec", r"^(- .*)$", f"\\1\n- Its keys, by fingerprint:\n{listed}")
    logged(log, "rpmbuild -bs, the release package", [str(run.work / "source/tools/rpmbuild"), *SRPM_DEFINES, "-bs",
                                                       "arglines-release.spec"], cwd=folder)
    logged(log, "rpmbuild --rebuild, the release package", [
        "tools/rpmbuild", "--define", f"_topdir {run.work}/release-rpm", "--rebuild",
        str(folder / f"SRPMS/arglines-release-{run.version}-1.src.rpm")])
    cp(folder / f"SRPMS/arglines-release-{run.version}-1.src.rpm", run.work / "set")
    cp(run.work / f"release-rpm/RPMS/noarch/arglines-release-{run.version}-1.noarch.rpm", run.work / "set")


def beside(run: Run, names: list[str]) -> None:
    """Nothing: SHA256SUMS lists each .rpm, and a repository signs it as it
    takes it (rpmsign)."""


# ---- in the SBOM ----
def described(bom: Bom, found: Entry, path: str) -> Component | None:
    """An .rpm's or an SRPM's component, and what an .rpm requires; None
    for a file of another format."""
    if found.kind not in KINDS:
        return None
    fields = command(f"reading {found.name}", ["rpm", "-qp", "--qf", "%{NAME} %{VERSION}-%{RELEASE} %{ARCH}",
                                                 path]).decode().split()
    package, revision, arch = fields[0], fields[1], fields[2]
    if found.kind in ("srpm", "release-srpm"):
        arch = "src"
    component = file_component(found.name, path, f"pkg:rpm/arglines/{package}@{revision}?arch={arch}",
                               "application", revision, package)
    if arch != "src":
        for requirement in command(f"reading {found.name}", ["rpm", "-qp", "--requires", path]).decode().splitlines():
            if requirement and not requirement.startswith(("rpmlib(", "config(")):
                bom.external(found.name, {"type": "library", "bom-ref": f"rpm:{requirement}", "name": requirement,
                                          "scope": "required",
                                          "description": f"Requires: {requirement}, which the system installs"})
    return component
