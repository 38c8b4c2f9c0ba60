"""The RPM repository, rpm/ in a state: every .rpm and SRPM, signed with
rpmsign, its repodata from createrepo_c --update, repomd.xml signed
(repomd.xml.asc)."""
import gzip
import os
import shutil
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from . import gpg
from .files import copied, linked, listed_checked, sums_failed
from .releaseset import ReleaseSet, named, release_name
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
