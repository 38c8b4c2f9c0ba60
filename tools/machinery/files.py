"""What the machinery's modules share of files: their SHA-256; a file
put into a new state, linked where it is published already (a published
file never changes), copied where it is new; and a repository's packages
checked against what its signed indexes list."""
import hashlib
import os
import shutil
from pathlib import Path

from .run import Failure


def sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while chunk := file.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def linked(source: Path, folder: Path) -> None:
    """SOURCE, a file of the state before, hard-linked into FOLDER."""
    folder.mkdir(parents=True, exist_ok=True)
    os.link(source, folder / source.name)


def added(source: Path, folder: Path, name: str | None = None) -> None:
    """SOURCE, a file of a set, as FOLDER/NAME: the same bytes as any
    already there."""
    to = folder / (name or source.name)
    if to.exists():
        if sha256(to) != sha256(source):
            raise Failure(f"{to.name} is published already, with other bytes")
        return
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, to)


def cp(source: Path | str, to: Path | str) -> None:
    """SOURCE copied as cp copies without -p, into TO where it is a folder:
    a new file's mode is SOURCE's less the umask, so that a build's files
    have the modes of the release's umask whatever the checkout's were."""
    target = Path(to) / Path(source).name if Path(to).is_dir() else Path(to)
    new = not target.exists()
    shutil.copyfile(source, target)
    if new:
        umask = os.umask(0)
        os.umask(umask)
        target.chmod(os.stat(source).st_mode & 0o7777 & ~umask)


def cp_tree(source: Path | str, to: Path) -> None:
    """The folder SOURCE copied as cp -r copies it, each file by cp()."""
    to.mkdir()
    for entry in sorted(Path(source).iterdir()):
        if entry.is_symlink():
            (to / entry.name).symlink_to(os.readlink(entry))
        elif entry.is_dir():
            cp_tree(entry, to / entry.name)
        else:
            cp(entry, to / entry.name)


def copied(source: Path, to: Path) -> None:
    """The folder SOURCE, the indexes of the state before, copied: they are
    made anew, and the state before's stay as they were."""
    to.mkdir()
    for entry in sorted(source.iterdir()):
        if entry.is_symlink():
            (to / entry.name).symlink_to(os.readlink(entry))
        elif entry.is_dir():
            copied(entry, to / entry.name)
        else:
            shutil.copy2(entry, to / entry.name)


def linked_tree(source: Path, to: Path) -> None:
    """The folder SOURCE, a set's in the state before, in TO, its files
    hard-linked; the first failure raised as it is, with its errno."""
    to.mkdir()
    for entry in sorted(source.iterdir()):
        if entry.is_dir() and not entry.is_symlink():
            linked_tree(entry, to / entry.name)
        else:
            os.link(entry, to / entry.name, follow_symlinks=False)


def sums_failed(files: dict[Path, str]) -> list[Path]:
    """Those of FILES (each path's SHA-256) that are missing or differ."""
    return [path for path, digest in files.items() if not path.is_file() or sha256(path) != digest]


def listed_checked(whose: str, folder: str, repo: Path, listed: dict[Path, str], packages: list[Path]) -> None:
    """Each of PACKAGES, the files of the repository REPO (served as
    FOLDER), is one that LISTED (what its signed indexes list, each file's
    SHA-256) names, with those bytes; and each file that LISTED names is
    there."""
    failed = sums_failed(listed)
    if failed:
        named = " ".join(f"{folder}/{path.relative_to(repo)}" for path in failed)
        raise Failure(f"in {whose}, {named} differ from the signed indexes that list them: put the files that were"
                      " published back (from DIR's backup, or the sets), then publish again")
    for path in packages:
        if path not in listed:
            raise Failure(f"in {whose}, {folder}/{path.relative_to(repo)} is in no signed index: take it out, then"
                          " publish again")
