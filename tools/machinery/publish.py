"""Adds a release set to the APT, RPM and pacman repositories that DIR
serves, or withdraws a version from them or puts it back, and signs their
indexes anew with KEY: every version published before stays installable.
docs/releasing.md tells what DIR holds and keeps between releases.

    tools/publish --sign KEY SET DIR                 SET's release, added
    tools/publish --sign KEY --withdraw VERSION DIR  VERSION, out of the indexes
    tools/publish --sign KEY --restore VERSION DIR   a withdrawn VERSION, back in

KEY is a key ID or fingerprint in gpg's keyring (GNUPGHOME is honoured).
Users check the indexes with the keys that the keyring and release
packages carry: KEY must be among those of the packages that DIR serves
now, and among those of the packages it will serve after.  A set is taken
only where its SHA256SUMS.asc verifies with a key that its users hold and
every file in it is one that SHA256SUMS lists or that such a key proves.
DIR may be new (absent) or empty: the first publish makes the repositories.

What clients meet is one state, DIR/.states/N, that DIR/current links
to: the repositories, the sets and the withdrawn packages.  The names
served, deb, rpm, pacman, arglines-keys.gpg (and arglines-image.pub, from
a set that tools/attest signed) and each VERSION, are links through
current.  A publish makes the next state beside it, the files already
published hard-linked in once they match the signed indexes that list
them, signs it, checks it, and then moves current over with one rename:
a client meets the state before or the state after, whole.  Whatever
stops a publish, nothing served is removed, and the same command run
again completes it.  Where SOURCE_DATE_EPOCH is set, it is the time the
signatures carry and a withdrawal or restore is dated by: the same
publish then makes the same bytes.
"""
import errno
import fcntl
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType

from . import apt, formats, gpg, options, rpm
from .files import linked_tree
from .repository import Context
from .files import sha256
from .releaseset import (IMAGE_KEY, KEYS, SUMS, ReleaseSet, differing, keyring_name, opened, proved, release_name, sums_read,
                         sums_text)
from .run import CommandFailed, Failure, command

USAGE = "usage: tools/publish --sign KEY SET DIR | --sign KEY --withdraw VERSION DIR | --sign KEY --restore VERSION DIR"
TO_DO = "restore DIR from its backup, or publish into a new or empty folder"
TREE = Path(__file__).resolve().parents[2]
CONF = TREE / "packaging" / "repository" / "apt-ftparchive.conf"
COMMANDS = ("apt-ftparchive", "createrepo_c", "rpmsign", "repo-add", "bsdtar", "tar", "gpg", "gpgv", "dpkg-deb", "rpm2cpio",
            "cpio", "sync")
# Each repository format, by the folder it is served as.
FORMATS: dict[str, ModuleType] = formats.REPOSITORIES
# A state's names that DIR serves through current, besides each VERSION.
SERVED = (*FORMATS, KEYS, IMAGE_KEY)
VERSION = re.compile(r"[0-9][0-9.]*")


@dataclass
class Served:
    """A state of DIR, where its parts are: a state of this form has them
    all in one folder, ROOT; one that tools/publish 1.7.0 or earlier made
    has deb and rpm in .states/N-deb and N-rpm and the rest in DIR."""

    number: int = 0
    root: Path | None = None
    # Each repository it serves, by its folder.
    repos: dict[str, Path] = field(default_factory=dict)
    sets: Path | None = None
    withdrawn: Path | None = None
    keys: Path | None = None

    def repo(self, folder: str) -> Path | None:
        return self.repos.get(folder)

    # The repositories of the keyring and release packages, which say what
    # keys users hold.
    @property
    def deb(self) -> Path | None:
        return self.repos.get(apt.FOLDER)

    @property
    def rpm(self) -> Path | None:
        return self.repos.get(rpm.FOLDER)


@dataclass
class Run:
    """One publish: what it was asked, and how far it is, for what a
    failure says: checking (nothing made yet), building (a state that
    nothing serves) or finishing (the new state served, its links and the
    states before to tidy)."""

    key: str = ""
    withdraw: str = ""
    restore: str = ""
    set_path: Path | None = None
    dir: Path | None = None
    phase: str = "checking"
    fingerprint: str = ""
    signer: gpg.Signer | None = None
    cur: Served = field(default_factory=Served)
    n: int = 0
    lock: int | None = None
    scratch: Path | None = None
    # The keys that the set's keyring package carries.
    set_keys: bytes = b""

    @property
    def states(self) -> Path:
        assert self.dir is not None
        return self.dir / ".states"

    @property
    def work(self) -> Path:
        return self.states / "work"

    @property
    def new(self) -> Path:
        return self.states / str(self.n)

    @property
    def version(self) -> str:
        return self.withdraw or self.restore


class Stopped(Failure):
    """A signal that ends the run, as a failure does."""


def on_signal(number: int, _frame: object) -> None:
    raise Stopped(f"stopped by {signal.Signals(number).name}", 128 + number)


# ---- what a failure says ----
def served(dir: Path) -> str:
    """What DIR serves, for a message: its versions, oldest first."""
    try:
        versions = apt.versions(dir / "deb")
    except OSError:
        versions = []
    return f"arglines {' '.join(versions)}" if versions else "nothing"


def switched(run: Run) -> bool:
    return run.n > 0 and run.dir is not None and os.path.islink(run.dir / "current") \
        and os.readlink(run.dir / "current") == f".states/{run.n}"


def told(run: Run, message: str) -> str:
    """MESSAGE, and what DIR serves once DIR is known."""
    if run.dir is None:
        return message
    if run.phase == "finishing" or (run.phase == "building" and switched(run)):
        return f"{message}; {run.dir} serves {served(run.dir)} now: run the same command again to finish"
    if run.phase == "building" or (run.dir / "deb").exists():
        return f"{message}; nothing changed: {run.dir} still serves {served(run.dir)}"
    return message


def errno_cause(run: Run, number: int | None, what: str) -> str | None:
    where = run.dir
    if number in (errno.ENOSPC, errno.EDQUOT):
        return f"no space left on {where}'s file system ({what})"
    if number == errno.EROFS:
        return f"{where} is on a read-only file system ({what})"
    if number in (errno.EACCES, errno.EPERM):
        return f"no permission to write in {where} ({what})"
    return None


def probed(run: Run, what: str) -> str:
    """What stopped a command that failed, as DIR's file system tells it,
    by errno: full, out of inodes, read-only or not ours to write."""
    if run.dir is None:
        return what
    folder = run.states if run.states.is_dir() else run.dir
    try:
        room = os.statvfs(folder)
    except OSError:
        return what
    if room.f_flag & os.ST_RDONLY:
        return errno_cause(run, errno.EROFS, what) or what
    # Too little left for what a publish writes: the command met the end.
    if room.f_bavail * room.f_frsize < (1 << 20) or room.f_favail < 64:
        return errno_cause(run, errno.ENOSPC, what) or what
    try:
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as error:
        return errno_cause(run, error.errno, what) or what
    return what


# ---- the command line ----
def asked(argv: list[str]) -> Run:
    given = options.parse(argv, {"--sign", "--withdraw", "--restore"}, USAGE)
    run = Run(key=given.values.get("--sign", ""), withdraw=given.values.get("--withdraw", ""),
              restore=given.values.get("--restore", ""))
    if not run.key:
        raise Failure(USAGE)
    if run.withdraw and run.restore:
        raise Failure(f"--withdraw and --restore go one at a time; {USAGE}")
    if run.version and not VERSION.fullmatch(run.version):
        raise Failure(f"--withdraw and --restore take a version, not {run.version!r}")
    args = given.args
    if len(args) != (1 if run.version else 2):
        raise Failure(USAGE)
    if not run.version:
        path = Path(args[0]).absolute()
        if not (path / SUMS).is_file():
            raise Failure(f"{args[0]} is not a release set: it has no SHA256SUMS")
        run.set_path = path.resolve()
    run.dir = Path(os.path.normpath(Path(args[-1]).absolute()))
    return run


def prepared(run: Run) -> ReleaseSet | None:
    """The tools, KEY and the set, checked before DIR is touched."""
    for name in COMMANDS:
        if shutil.which(name) is None:
            raise Failure(f"{name} is missing: tools/install-needs installs it")
    run.fingerprint = gpg.signing_key_checked(run.key)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None and not epoch.isdigit():
        raise Failure(f"SOURCE_DATE_EPOCH is not a count of seconds: {epoch}")
    run.signer = gpg.Signer(run.key, int(epoch) if epoch else None)
    if run.set_path is None:
        return None
    s = opened(run.set_path)
    run.set_keys, _ = held(run, "the set's keyring and release packages", s.path / keyring_name(s.version),
                           s.path / release_name(s.version), s.version)
    return s


# ---- keys ----
def keyring(run: Run, name: str, keys: bytes) -> Path:
    assert run.scratch is not None
    path = run.scratch / name
    path.write_bytes(keys)
    return path


def package_keys(deb: Path, rpm_package: Path, version: str, where: str) -> tuple[bytes, bytes]:
    if not deb.is_file() or not rpm_package.is_file():
        raise Failure(f"no keyring or release package of {version} in {where}")
    return gpg.deb_keys(deb), gpg.rpm_keys(rpm_package)


def held(run: Run, whose: str, deb: Path, rpm_package: Path, version: str) -> tuple[bytes, bytes]:
    """KEY is among the keys that each of the packages DEB and RPM_PACKAGE
    carries, or the publish is refused: users would be left with indexes
    that they cannot check.  Their keys."""
    keys = package_keys(deb, rpm_package, version, f"{deb.parent} and {rpm_package.parent}")
    carried = [gpg.fingerprints(each) for each in keys]
    if any(run.fingerprint not in each for each in carried):
        listed = f"{keyring_name(version)}: {' '.join(carried[0])}; {release_name(version)}: {' '.join(carried[1])}"
        raise Failure(f"the key {run.fingerprint} is not among the keys of {whose}, so its users could not check what it"
                      f" signs: {listed}. Sign with one of those, or first publish a release that carries it"
                      " (tools/release --publish KEY)")
    return keys


# ---- DIR: its lock, and the state it serves ----
def taken(run: Run) -> None:
    """One publish at a time, holding DIR/.states/lock (the kernel's lock,
    which goes with the process) from before it reads DIR's state to its
    end, so that what it checks is what it builds on.  A new DIR is
    absent or empty; nothing that another run may hold is ever removed."""
    dir = run.dir
    assert dir is not None
    if dir.exists() and not dir.is_dir():
        raise Failure(f"{dir} is not a folder: publish into a new or empty folder")
    if run.version and not run.states.is_dir():
        raise Failure(f"{dir} holds no published repositories")
    if dir.is_dir() and any(True for _ in dir.iterdir()) and not run.states.is_dir():
        raise Failure(f"{dir} is not empty and holds no published repositories (ls -A shows what it holds):"
                      " publish into a new or empty folder")
    run.states.mkdir(parents=True, exist_ok=True)
    try:
        lock = os.open(run.states / "lock", os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except PermissionError:
        raise Failure(f"cannot read {run.states}/lock: ls -l {run.states} shows who may") from None
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(lock)
        raise Failure(f"another publish holds {dir}") from None
    run.lock = lock
    run.cur = state_read(run)


def state_read(run: Run) -> Served:
    """The state that DIR serves.  A folder that an earlier tools/publish
    made is read as it stands, and made a state of this form by the
    publish."""
    dir = run.dir
    assert dir is not None
    current = dir / "current"
    if current.is_symlink():
        target = os.readlink(current)
        match = re.fullmatch(r"\.states/([0-9]+)", target)
        root = dir / target
        if not match or not (root / apt.FOLDER).is_dir() or not (root / rpm.FOLDER).is_dir():
            raise Failure(f"{current} links to {target}, which is not a whole state: {TO_DO}")
        return Served(int(match[1]), root, {folder: root / folder for folder in FORMATS if (root / folder).is_dir()},
                      root, root / "withdrawn", root / KEYS)
    deb, rpm_link = dir / "deb", dir / "rpm"
    if (deb.is_symlink() and os.readlink(deb).startswith(".states/")) or \
            (rpm_link.is_symlink() and os.readlink(rpm_link).startswith(".states/")):
        if not deb.is_symlink():
            raise Failure(f"{dir} links rpm but not deb to a state: {TO_DO}")
        if not rpm_link.is_symlink():
            raise Failure(f"{dir} links deb but not rpm to a state: {TO_DO}")
        to_deb, to_rpm = os.readlink(deb), os.readlink(rpm_link)
        match = re.fullmatch(r"\.states/([0-9]+)-deb", to_deb)
        if not match or to_rpm != f".states/{match[1]}-rpm" or not (dir / to_deb).is_dir() or not (dir / to_rpm).is_dir():
            raise Failure(f"{dir}/deb and rpm link to {to_deb} and {to_rpm}, not to one whole state: {TO_DO}")
        return Served(int(match[1]), None, {apt.FOLDER: dir / to_deb, rpm.FOLDER: dir / to_rpm}, dir, dir / ".withdrawn",
                      dir / KEYS)
    # A new DIR, or one whose first publish was stopped: .states with the
    # first state alone, and links through current.
    for entry in sorted(dir.iterdir()):
        if entry.name in (".states", ".current.new") or \
                (entry.is_symlink() and os.readlink(entry).startswith("current/")):
            continue
        raise Failure(f"{dir} holds {entry.name} but no current link to a state: {TO_DO}")
    for entry in sorted(run.states.iterdir()):
        if entry.name not in ("lock", "work", "1"):
            raise Failure(f"{dir} holds .states/{entry.name} but no current link to a state: {TO_DO}")
    return Served()


def removed(path: Path) -> None:
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.is_dir():
        shutil.rmtree(path)


def number_of(name: str) -> int | None:
    match = re.fullmatch(r"([0-9]+)(-deb|-rpm)?", name)
    return int(match[1]) if match else None


def before(run: Run, n: int) -> int:
    """The number of the state before N that DIR holds (0 where none)."""
    found = [number for entry in run.states.iterdir() if (number := number_of(entry.name)) is not None and number < n]
    return max(found, default=0)


def tidied(run: Run) -> None:
    """The states that DIR keeps: the one served and the one before, for a
    client that read its indexes before the move; the rest, and whatever
    a publish that was stopped left, go."""
    dir, cur = run.dir, run.cur
    assert dir is not None
    keep = {cur.number, before(run, cur.number)} - {0}
    for entry in run.states.iterdir():
        if entry.name != "lock" and number_of(entry.name) not in keep:
            removed(entry)
    for entry in dir.iterdir():
        if re.fullmatch(r"\..*\.new|\.[0-9].*|\.arglines-keys\.gpg|\.deb|\.rpm", entry.name):
            removed(entry)
        elif VERSION.fullmatch(entry.name):
            if entry.is_symlink() and not entry.exists():
                removed(entry)
            # A version folder that an earlier tools/publish moved in
            # before it stopped, which its repositories do not serve.
            elif entry.is_dir() and not entry.is_symlink() and cur.sets == dir and cur.deb is not None \
                    and entry.name not in apt.versions(cur.deb) \
                    and not (cur.withdrawn is not None and (cur.withdrawn / entry.name).is_dir()):
                removed(entry)
    if (dir / ".withdrawn").is_dir():
        for entry in (dir / ".withdrawn").iterdir():
            if entry.name.startswith("."):
                removed(entry)


def linked(run: Run, name: str, target: str) -> None:
    """DIR/NAME, a link to TARGET, where it is not one already: put in
    place by one rename."""
    assert run.dir is not None
    path = run.dir / name
    if path.is_symlink() and os.readlink(path) == target:
        return
    temporary = run.dir / f".{name}.new"
    removed(temporary)
    temporary.symlink_to(target)
    temporary.rename(path)


def finished(run: Run) -> None:
    """The names served, each a link through current (made once current
    names the state, so that none leads nowhere), and the states before
    the one before gone."""
    dir = run.dir
    assert dir is not None
    run.phase = "finishing"
    run.cur = state_read(run)
    root = run.cur.root
    assert root is not None
    for name in SERVED:
        if (root / name).exists():
            linked(run, name, f"current/{name}")
    for entry in sorted(root.iterdir()):
        # Folders that an earlier tools/publish made stay as they are.
        if VERSION.fullmatch(entry.name) and (not (dir / entry.name).is_dir() or (dir / entry.name).is_symlink()):
            linked(run, entry.name, f"current/{entry.name}")
    removed(dir / ".withdrawn")
    tidied(run)
    removed(run.work)


# ---- the state served, as its signatures say ----
def context(run: Run, when: int = 0) -> Context:
    assert run.signer is not None and run.scratch is not None
    return Context(run.signer, when, run.work, run.scratch, CONF, TO_DO)


def checked(run: Run, whose: str, repos: dict[str, Path], keys_file: Path | None, version: str, deb_keys: bytes,
            rpm_keys: bytes) -> None:
    """The state of REPOS is what its signatures, by the keys that users
    hold, say it is: apt's and dnf's by those of VERSION's keyring and
    release packages, every other's by those that its users add, KEYS_FILE."""
    keyrings = {apt.FOLDER: keyring(run, f"{version}.deb.gpg", deb_keys),
                rpm.FOLDER: keyring(run, f"{version}.rpm.gpg", rpm_keys)}
    for folder, module in FORMATS.items():
        repo, keys = repos.get(folder), keyrings.get(folder, keys_file)
        if repo is not None and keys is not None:
            module.check(whose, repo, keys, version, context(run))


# ---- what is asked, against what is served ----
def version_files(cur: Served, version: str) -> dict[str, Path]:
    """The files of VERSION in the state CUR, as its signed list names
    them (its set's SHA256SUMS, in CUR): each by its name in the state's
    withdrawn folder."""
    assert cur.sets is not None
    listed = cur.sets / version / SUMS
    if not listed.is_file():
        return {}
    sums = sums_read(listed)
    files = {}
    for folder, module in FORMATS.items():
        repo = cur.repo(folder)
        if repo is None:
            continue
        for name in module.published(sums, version):
            path = repo / name
            if path.is_file():
                files[path.name] = path
    return files


def done_already(run: Run, s: ReleaseSet | None) -> str:
    """What is asked for may be done already, by a publish that was
    stopped after it moved current: then what is left is finishing."""
    cur, dir = run.cur, run.dir
    withdrawn = cur.withdrawn / run.version if cur.withdrawn is not None and run.version else None
    if s is not None:
        if cur.withdrawn is not None and (cur.withdrawn / s.version).exists():
            raise Failure(f"{s.version} was published and then withdrawn: tools/publish --sign KEY --restore {s.version}"
                          f" {dir} puts it back")
        if cur.deb is not None and apt.keyring_package(cur.deb, s.version).is_file():
            assert cur.sets is not None
            ours = cur.sets / s.version / SUMS
            if not ours.is_file() or ours.read_bytes() != (s.path / SUMS).read_bytes():
                raise Failure(f"{s.version} is published already, in {dir}/{s.version}, with other files")
            return f"arglines {s.version} is published already, from this set"
        return ""
    if cur.deb is None:
        raise Failure(f"{dir} holds no published repositories")
    if run.withdraw:
        if withdrawn is not None and withdrawn.exists():
            return f"{run.withdraw} is withdrawn already: tools/publish --sign KEY --restore {run.withdraw} {dir} puts it back"
        if not version_files(cur, run.withdraw):
            raise Failure(f"{dir} publishes no version {run.withdraw}")
        return ""
    if withdrawn is None or not withdrawn.is_dir():
        if apt.keyring_package(cur.deb, run.restore).is_file():
            return f"{run.restore} is served already"
        raise Failure(f"{dir} has no withdrawn version {run.restore} to restore")
    return ""


def restorable(run: Run) -> list[str]:
    """The withdrawn files of the version to restore, each checked against
    the SHA-256 that its withdrawal recorded; where an earlier
    tools/publish withdrew it and recorded none, each against the set's own
    file, which its signed SHA256SUMS lists, as its format compares them,
    and the signatures beside them by the checks of the new state."""
    cur = run.cur
    assert cur.withdrawn is not None and cur.sets is not None
    folder, set_folder = cur.withdrawn / run.restore, cur.sets / run.restore
    names = sorted(path.name for path in folder.iterdir() if path.name != SUMS)
    again = "put the published bytes back (from DIR's backup, or the set), then restore again"
    if (folder / SUMS).is_file():
        recorded = sums_read(folder / SUMS)
        failed = differing(folder, recorded)
        if failed:
            raise Failure(f"{folder}/{failed[0]} is not the file that was withdrawn (its SHA-256 differs, or it is gone):"
                          f" {again}")
        proved = set(recorded)
    else:
        sums = sums_read(set_folder / SUMS) if (set_folder / SUMS).is_file() else {}
        proved = set()
        for module in FORMATS.values():
            for name, source in module.published(sums, run.restore).items():
                name = Path(name).name
                if source not in sums or name not in names:
                    continue
                if not module.same(folder / name, set_folder / source):
                    raise Failure(f"{folder}/{name} is not the set's {source}: {again}")
                proved.add(name)
        proved |= {name for name in names if name.endswith((".sig", ".asc")) and name.rpartition(".")[0] in proved}
    stray = sorted(set(names) - proved)
    if stray:
        raise Failure(f"{folder}/{stray[0]} was not withdrawn: take it out, then restore again")
    return names


# ---- the new state ----
def home_of(new: Path, name: str) -> Path:
    """The folder of NEW's repositories that holds the package NAME."""
    for folder, module in FORMATS.items():
        home = module.home(name)
        if home is not None:
            return new / folder / home
    raise Failure(f"{name} is a package of no repository's")


def carried(run: Run, withdrawn: dict[str, Path]) -> None:
    """The state before, in NEW: its files linked (they never change) but
    those of the version withdrawn, its indexes copied (they are made
    anew, so the state before's stay as they were)."""
    cur, new = run.cur, run.new
    new.mkdir()
    for folder, module in FORMATS.items():
        module.carry(cur.repo(folder), new / folder, set(withdrawn))
    (new / "withdrawn").mkdir()
    if cur.root is not None and (cur.root / IMAGE_KEY).is_file():
        os.link(cur.root / IMAGE_KEY, new / IMAGE_KEY)
    for parent, to in ((cur.sets, new), (cur.withdrawn, new / "withdrawn")):
        if parent is None or not parent.is_dir():
            continue
        for entry in sorted(parent.iterdir()):
            if not VERSION.fullmatch(entry.name) or not entry.is_dir() or entry.is_symlink():
                continue
            if to == new / "withdrawn" and entry.name == run.restore:
                continue
            linked_tree(entry, to / entry.name)
    if run.withdraw:
        # Its packages as they were published, kept for --restore, with
        # the SHA-256 of each, which the restore checks.
        kept = new / "withdrawn" / run.withdraw
        kept.mkdir()
        for name, path in sorted(withdrawn.items()):
            os.link(path, kept / name)
        (kept / SUMS).write_text(sums_text({name: sha256(kept / name) for name in sorted(withdrawn)}))
    elif run.restore:
        assert cur.withdrawn is not None
        for name in restorable(run):
            home = home_of(new, name)
            home.mkdir(parents=True, exist_ok=True)
            if not (home / name).exists():
                os.link(cur.withdrawn / run.restore / name, home / name)


def set_added(run: Run, s: ReleaseSet) -> None:
    """The set's folder, its packages in each repository (dated as the
    release), and its image key, where it has one, served from the top."""
    new = run.new
    print(f"publish: arglines {s.version}, from {s.path}", flush=True)
    (new / s.version).mkdir()
    for name in s.files():
        shutil.copyfile(s.path / name, new / s.version / name)
    for folder, module in FORMATS.items():
        module.add(s, new / folder, context(run, s.when))
    if (s.path / IMAGE_KEY).is_file():
        removed(new / IMAGE_KEY)
        shutil.copyfile(s.path / IMAGE_KEY, new / IMAGE_KEY)


def indexed(run: Run, when: int) -> None:
    """Every repository's indexes made anew and signed; what clients fetch
    first modified later than the state before's, to the second: a server
    answers If-Modified-Since by the second, and a publish within the
    second of the one before would be "Not Modified"."""
    new, cur = run.new, run.cur
    # In the formats' order: the APT repository's Release may move the time later.
    given = context(run, when)
    firsts = [path for folder, module in FORMATS.items() for path in module.index(new / folder, cur.repo(folder), given)]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    stamp = int(epoch) if epoch else int(time.time())
    if cur.deb is not None and (cur.deb / apt.DISTS / "InRelease").is_file():
        stamp = max(stamp, int((cur.deb / apt.DISTS / "InRelease").stat().st_mtime) + 1)
    for path in firsts:
        os.utime(path, (stamp, stamp))


def keys_gathered(run: Run, s: ReleaseSet | None) -> None:
    """The public keys that check what DIR serves, now and ever: those it
    had, the set's, and KEY."""
    had = run.cur.keys.read_bytes() if run.cur.keys is not None and run.cur.keys.is_file() else b""
    (run.new / KEYS).write_bytes(gpg.merged([had, run.set_keys, gpg.exported(run.fingerprint)]))


def readable(root: Path) -> None:
    """Everything readable by everyone, whoever made it and under what
    umask: a web server reads as a user of its own."""
    for folder, dirs, files in os.walk(root):
        for name in [*dirs, *files]:
            path = Path(folder) / name
            mode = path.lstat().st_mode
            if stat.S_ISLNK(mode):
                continue
            wanted = mode | 0o444 | (0o111 if stat.S_ISDIR(mode) or mode & 0o111 else 0)
            if wanted != mode:
                path.chmod(stat.S_IMODE(wanted))


def switched_over(run: Run) -> None:
    """Everything written out, then current moved at once."""
    dir = run.dir
    assert dir is not None
    command(f"writing {run.new} out", ["sync", "-f", str(run.new)])
    removed(dir / ".current.new")
    (dir / ".current.new").symlink_to(f".states/{run.n}")
    (dir / ".current.new").rename(dir / "current")
    command(f"writing {dir} out", ["sync", "-f", str(dir)])


def cleaned(run: Run) -> None:
    """What nothing serves goes: the new state, unless current has moved
    to it; never the lock or a folder that another run may hold."""
    if run.lock is None:
        return
    try:
        removed(run.work)
        if run.phase == "building" and not switched(run):
            removed(run.new)
            if run.dir is not None:
                removed(run.dir / ".current.new")
    except OSError:
        pass


# ---- the publish ----
def published(run: Run, s: ReleaseSet | None) -> str:
    dir = run.dir
    assert dir is not None and run.scratch is not None
    # A set's signature is checked before a new DIR is made; once DIR is
    # locked, with the keys that its packages give users too.
    if s is not None and not (dir / "current").is_symlink() and not (dir / "deb").exists():
        proved(s, keyring(run, "set.gpg", s.keys()))
    taken(run)
    tidied(run)
    run.work.mkdir()
    done = done_already(run, s)
    if done:
        # A folder of an earlier tools/publish has nothing to finish.
        if run.cur.root is not None:
            finished(run)
        return f"publish: {done}: {dir} serves {served(dir)}"

    cur = run.cur
    # What users hold now: the keys of the keyring and release packages
    # that DIR serves, which KEY must be among and the state served must
    # verify with.
    served_deb = served_rpm = b""
    if cur.deb is not None and cur.rpm is not None:
        now = apt.keyring_versions(cur.deb)[-1]
        served_deb, served_rpm = held(run, f"the keyring and release packages that {dir} serves now (arglines {now})",
                                      apt.keyring_package(cur.deb, now), rpm.release_package(cur.rpm, now), now)
        checked(run, f"the state that {dir} serves", cur.repos, cur.keys, now, served_deb, served_rpm)
    if s is not None:
        proved(s, keyring(run, "users.gpg", gpg.merged([s.keys(), served_deb, served_rpm])))
    elif run.withdraw:
        assert cur.deb is not None and cur.rpm is not None
        after = [v for v in apt.keyring_versions(cur.deb) if v != run.withdraw]
        if not after:
            raise Failure(f"{run.withdraw} is the only version that {dir} publishes: withdrawing it would leave nothing to install")
        held(run, f"the keyring and release packages that {dir} would serve after (arglines {after[-1]})",
             apt.keyring_package(cur.deb, after[-1]), rpm.release_package(cur.rpm, after[-1]), after[-1])
    else:
        assert cur.withdrawn is not None
        folder = cur.withdrawn / run.restore
        held(run, f"{run.restore}'s keyring and release packages", folder / keyring_name(run.restore),
             folder / release_name(run.restore), run.restore)
    withdrawn = version_files(cur, run.withdraw) if run.withdraw else {}

    # What is made from here on, nothing serves until current moves.
    run.n = cur.number + 1
    run.phase = "building"
    carried(run, withdrawn)
    if s is not None:
        set_added(run, s)
        when = s.when
    else:
        print(f"publish: withdrawing arglines {run.withdraw}" if run.withdraw
              else f"publish: restoring arglines {run.restore}, as it was published", flush=True)
        epoch = os.environ.get("SOURCE_DATE_EPOCH")
        when = int(epoch) if epoch else int(time.time())
    indexed(run, when)
    keys_gathered(run, s)
    readable(run.new)
    # The new state as users will check it, with the keys of its newest
    # keyring package.
    newest = apt.keyring_versions(run.new / "deb")[-1]
    deb_keys, rpm_keys = package_keys(apt.keyring_package(run.new / "deb", newest),
                                      rpm.release_package(run.new / "rpm", newest), newest, f"{run.new}")
    checked(run, "the new state", {folder: run.new / folder for folder in FORMATS}, run.new / KEYS, newest, deb_keys, rpm_keys)
    switched_over(run)
    finished(run)
    return f"publish: {dir} serves {served(dir).removeprefix('arglines ')}, signed by {run.key}"


def main(argv: list[str] | None = None) -> int:
    os.environ["LC_ALL"] = "C"
    os.umask(0o022)
    stops = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
    dispositions = {number: signal.signal(number, on_signal) for number in stops}
    run = Run()
    try:
        with tempfile.TemporaryDirectory(prefix="publish.") as scratch:
            run = asked(sys.argv[1:] if argv is None else argv)
            run.scratch = Path(scratch)
            s = prepared(run)
            print(published(run, s), flush=True)
        return 0
    except CommandFailed as failed:
        message, status = probed(run, failed.args[0]), failed.status
        if failed.tail():
            print(failed.tail(), file=sys.stderr)
    except Failure as failure:
        message, status = failure.args[0], failure.status
    except OSError as error:
        # shutil's copies name the source first and the file written second.
        named = error.filename2 or error.filename
        what = f"{error.strerror or error}: {named}" if named else str(error.strerror or error)
        message, status = errno_cause(run, error.errno, what) or what, 1
    except Exception as error:  # noqa: BLE001 - said as the run's failure, with what DIR serves
        message, status = f"stopped by a fault of its own ({type(error).__name__}: {error}): report it", 70
    finally:
        # What a stop finds to clean up is cleaned up whole.
        for number in stops:
            signal.signal(number, signal.SIG_IGN)
        cleaned(run)
        if run.lock is not None:
            os.close(run.lock)
        for number, disposition in dispositions.items():
            signal.signal(number, disposition)
    print(f"publish: {told(run, message)}", file=sys.stderr, flush=True)
    return status
