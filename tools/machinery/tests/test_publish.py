"""The publisher's state machine, on stand-ins for gpg and the formats
(fakes.py): what it refuses, what a stop at each of its steps leaves, and
one publish at a time."""
import fcntl
import hashlib
import os
import shutil
import signal
from pathlib import Path

import pytest

from machinery import publish
from machinery.releaseset import sums_read

from . import fakes

EPOCH = "1798761600"


@pytest.fixture(autouse=True)
def stand_ins(monkeypatch):
    fakes.installed(monkeypatch)
    monkeypatch.setattr(publish, "command", lambda what, argv, **_: b"")
    monkeypatch.setenv("SOURCE_DATE_EPOCH", EPOCH)


def listing(folder: Path) -> list[tuple]:
    """Every name in FOLDER, its kind, link target and bytes' SHA-256."""
    found = []
    for root, dirs, files in os.walk(folder):
        for name in sorted(dirs + files):
            path = Path(root) / name
            if path.is_symlink():
                found.append((str(path.relative_to(folder)), "link", os.readlink(path)))
            elif path.is_file():
                found.append((str(path.relative_to(folder)), "file", hashlib.sha256(path.read_bytes()).hexdigest()))
            else:
                found.append((str(path.relative_to(folder)), "dir", ""))
    return sorted(found)


def run(capsys, *args: str | Path) -> tuple[int, str]:
    """tools/publish --sign KEY ARGS..., its status and what it said."""
    status = publish.main(["--sign", fakes.KEY, *map(str, args)])
    said = capsys.readouterr()
    return status, said.out + said.err


def meets(dir: Path) -> list[str]:
    """The versions that a client of DIR meets, every index verifying
    with the keys served and every package matching its index."""
    keys = dir / "arglines-keys.gpg"
    for folder in ("deb", "rpm", "pacman"):
        publish.FORMATS[folder].check("DIR", dir / folder, keys, "", None)
    return publish.apt.versions(dir / "deb")


@pytest.fixture
def sets(tmp_path) -> dict[str, Path]:
    return {version: fakes.made_set(tmp_path / f"set-{version}", version) for version in ("1.0.0", "1.0.1")}


@pytest.fixture
def folders(tmp_path, sets) -> dict[str, Path]:
    """The folders that each command below starts from: one version
    published, two, and the second withdrawn."""
    one, two, withdrawn = tmp_path / "one", tmp_path / "two", tmp_path / "withdrawn"
    assert publish.main(["--sign", fakes.KEY, str(sets["1.0.0"]), str(one)]) == 0
    assert publish.main(["--sign", fakes.KEY, str(sets["1.0.0"]), str(two)]) == 0
    assert publish.main(["--sign", fakes.KEY, str(sets["1.0.1"]), str(two)]) == 0
    assert publish.main(["--sign", fakes.KEY, str(sets["1.0.0"]), str(withdrawn)]) == 0
    assert publish.main(["--sign", fakes.KEY, str(sets["1.0.1"]), str(withdrawn)]) == 0
    assert publish.main(["--sign", fakes.KEY, "--withdraw", "1.0.1", str(withdrawn)]) == 0
    return {"one": one, "two": two, "withdrawn": withdrawn}


@pytest.mark.parametrize("made", [False, True], ids=["absent", "empty"])
def test_a_new_folder_is_absent_or_empty(tmp_path, sets, capsys, made):
    dir = tmp_path / "dir"
    if made:
        dir.mkdir()
    status, said = run(capsys, sets["1.0.0"], dir)
    assert status == 0, said
    assert meets(dir) == ["1.0.0"]
    assert os.readlink(dir / "current") == ".states/1"
    assert os.readlink(dir / "1.0.0") == "current/1.0.0"
    assert sums_read(dir / "1.0.0" / "SHA256SUMS") == sums_read(sets["1.0.0"] / "SHA256SUMS")


def test_a_folder_that_holds_anything_else_is_refused(tmp_path, sets, capsys):
    dir = tmp_path / "dir"
    dir.mkdir()
    (dir / "notes").write_text("mine\n")
    status, said = run(capsys, sets["1.0.0"], dir)
    assert status == 1 and "is not empty and holds no published repositories" in said
    assert listing(dir) == [("notes", "file", hashlib.sha256(b"mine\n").hexdigest())]


# What a set that its users could not check is refused as, the folder
# left as it was (absent, or serving 1.0.0).
def unlisted(s: Path) -> None:
    (s / "evil_6.6.6_amd64.deb").write_bytes(b"evil\n")


def stranger(s: Path) -> None:
    fakes.sign(fakes.STRANGER, s / "SHA256SUMS", s / "SHA256SUMS.asc")


def changed(s: Path) -> None:
    (s / "arglines_1.0.1-1_amd64.deb").write_bytes(b"changed\n")


def bad_signature(s: Path) -> None:
    (s / "arglines_1.0.1-1.dsc.asc").write_text(f"{fakes.KEY} {'0' * 64}\n")


@pytest.mark.parametrize("spoil, says", [
    (unlisted, "holds evil_6.6.6_amd64.deb, which its signed SHA256SUMS does not list"),
    (stranger, "SHA256SUMS.asc does not verify with the keys that its users hold"),
    (changed, "fails its SHA256SUMS, in arglines_1.0.1-1_amd64.deb"),
    (bad_signature, "arglines_1.0.1-1.dsc.asc is not a good signature of arglines_1.0.1-1.dsc"),
], ids=["unlisted file", "stranger's signature", "changed file", "bad companion signature"])
@pytest.mark.parametrize("start", ["absent", "one"])
def test_a_set_its_users_could_not_check_is_refused(tmp_path, folders, sets, capsys, spoil, says, start):
    spoil(sets["1.0.1"])
    dir = tmp_path / "absent" if start == "absent" else folders["one"]
    before = listing(dir) if dir.exists() else None
    status, said = run(capsys, sets["1.0.1"], dir)
    assert status == 1 and says in said, said
    assert (listing(dir) if dir.exists() else None) == before
    if start == "one":
        assert "nothing changed" in said and meets(dir) == ["1.0.0"]


def test_a_stranger_among_the_sets_keys_is_not_a_key_users_hold_after(tmp_path, folders, capsys):
    # A set that carries the stranger's key and is signed by it is taken
    # where nothing is served, not where users hold other keys already:
    # KEY must be among its packages' keys either way.
    s = fakes.made_set(tmp_path / "set", "1.0.1", keys=(fakes.STRANGER,), signer=fakes.STRANGER)
    status, said = run(capsys, s, folders["one"])
    assert status == 1 and f"the key {fakes.KEY} is not among the keys of the set's" in said


def test_withdraw_and_restore_move_exactly_the_versions_files(folders, capsys):
    dir = folders["two"]
    status, said = run(capsys, "--withdraw", "1.0.1", dir)
    assert status == 0, said
    assert meets(dir) == ["1.0.0"]
    kept = sorted(p.name for p in (dir / "current" / "withdrawn" / "1.0.1").iterdir())
    assert kept == ["SHA256SUMS", "arglines-1.0.1-1-x86_64.pkg.tar.zst", "arglines-1.0.1-1.x86_64.rpm",
                    "arglines-archive-keyring_1.0.1_all.deb", "arglines-release-1.0.1-1.noarch.rpm",
                    "arglines_1.0.1-1.dsc", "arglines_1.0.1-1_amd64.deb"]
    status, said = run(capsys, "--restore", "1.0.1", dir)
    assert status == 0, said
    assert meets(dir) == ["1.0.0", "1.0.1"]


@pytest.mark.parametrize("spoil, says", [
    (lambda kept: (kept / "arglines_1.0.1-1_amd64.deb").write_bytes(b"another\n"),
     "withdrawn/1.0.1/arglines_1.0.1-1_amd64.deb is not the file that was withdrawn"),
    (lambda kept: (kept / "arglines-1.0.1-1.x86_64.rpm").unlink(),
     "withdrawn/1.0.1/arglines-1.0.1-1.x86_64.rpm is not the file that was withdrawn"),
    (lambda kept: (kept / "evil_6.6.6_amd64.deb").write_bytes(b"evil\n"),
     "withdrawn/1.0.1/evil_6.6.6_amd64.deb was not withdrawn"),
], ids=["replaced", "gone", "added"])
def test_a_restore_refuses_what_was_not_withdrawn(folders, capsys, spoil, says):
    dir = folders["withdrawn"]
    kept = dir / "current" / "withdrawn" / "1.0.1"
    (kept / "arglines_1.0.1-1_amd64.deb").unlink()  # a link into the states before: write a file of its own
    (kept / "arglines_1.0.1-1_amd64.deb").write_bytes(b"arglines 1.0.1\n")
    spoil(kept)
    before = listing(dir)
    status, said = run(capsys, "--restore", "1.0.1", dir)
    assert status == 1 and says in said, said
    assert listing(dir) == before


def test_a_withdrawal_that_recorded_nothing_is_checked_against_its_set(folders, capsys):
    """A folder whose withdrawal an earlier publisher made keeps no record:
    each file is then the set's own, or the restore is refused."""
    dir = folders["withdrawn"]
    kept = dir / "current" / "withdrawn" / "1.0.1"
    (kept / "SHA256SUMS").unlink()
    (kept / "arglines_1.0.1-1_amd64.deb").unlink()
    (kept / "arglines_1.0.1-1_amd64.deb").write_bytes(b"another\n")
    before = listing(dir)
    status, said = run(capsys, "--restore", "1.0.1", dir)
    assert status == 1 and "withdrawn/1.0.1/arglines_1.0.1-1_amd64.deb is not the set's arglines_1.0.1-1_amd64.deb" in said
    assert listing(dir) == before
    (kept / "arglines_1.0.1-1_amd64.deb").write_bytes(b"arglines 1.0.1\n")
    status, said = run(capsys, "--restore", "1.0.1", dir)
    assert status == 0, said
    assert meets(dir) == ["1.0.0", "1.0.1"]


@pytest.mark.parametrize("args, says", [
    (["--withdraw", "9.9.9"], "publishes no version 9.9.9"),
    (["--restore", "9.9.9"], "has no withdrawn version 9.9.9 to restore"),
    (["--withdraw", "1.0.1", "--restore", "1.0.1"], "--withdraw and --restore go one at a time"),
    (["--withdraw", "1.0;1"], "take a version, not '1.0;1'"),
], ids=["withdraw unknown", "restore unknown", "both", "not a version"])
def test_what_a_withdrawal_or_restore_refuses(folders, capsys, args, says):
    dir = folders["two"]
    before = listing(dir)
    status, said = run(capsys, *args, dir)
    assert status == 1 and says in said, said
    assert listing(dir) == before


def test_one_publish_at_a_time(folders, sets, capsys):
    dir = folders["one"]
    lock = os.open(dir / ".states" / "lock", os.O_RDONLY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    before = listing(dir)
    status, said = run(capsys, sets["1.0.1"], dir)
    os.close(lock)
    assert status == 1 and f"another publish holds {dir}" in said
    assert listing(dir) == before


def test_first_publishes_at_once_into_one_absent_folder(tmp_path, sets, monkeypatch):
    """Three first publishes start at once: the one that takes the lock
    waits, at its first index, until the other two have ended, refused;
    then completes.  No run removes what another holds."""
    dir = tmp_path / "dir"
    holding_r, holding_w = os.pipe()
    go_r, go_w = os.pipe()
    index = publish.apt.index

    def held_index(*args):
        os.write(holding_w, b"x")
        os.read(go_r, 1)
        return index(*args)

    monkeypatch.setattr(publish.apt, "index", held_index)
    children = []
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os._exit(publish.main(["--sign", fakes.KEY, str(sets["1.0.0"]), str(dir)]))
        children.append(pid)
    ended = {}
    while len(ended) < 2:
        pid, status = os.wait()
        ended[pid] = os.waitstatus_to_exitcode(status)
    assert list(ended.values()) == [1, 1]
    assert os.read(holding_r, 1) == b"x"
    os.write(go_w, b"x")
    (winner,) = set(children) - set(ended)
    _, status = os.waitpid(winner, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert (dir / ".states" / "lock").exists() and meets(dir) == ["1.0.0"]


# ---- a stop at each step ----
STEPS = ("carry", "add", "index", "check")
OPERATIONS = {
    "publish": ("one", lambda sets: [sets["1.0.1"]], ["1.0.0"], ["1.0.0", "1.0.1"]),
    "withdraw": ("two", lambda sets: ["--withdraw", "1.0.1"], ["1.0.0", "1.0.1"], ["1.0.0"]),
    "restore": ("withdrawn", lambda sets: ["--restore", "1.0.1"], ["1.0.0"], ["1.0.0", "1.0.1"]),
}


def counted(monkeypatch, stop_at: int, how) -> list[str]:
    """Every step that changes DIR (the formats' own, and each link,
    rename and removal of the publisher's) counted, the STOP_AT-th
    stopped by HOW before it runs."""
    seen: list[str] = []

    def wrapped(name, function):
        def step(*args, **kwargs):
            seen.append(name)
            if len(seen) == stop_at:
                how()
            return function(*args, **kwargs)
        return step

    for folder, module in publish.FORMATS.items():
        for name in STEPS:
            monkeypatch.setattr(module, name, wrapped(f"{folder}.{name}", getattr(module, name)))
    for name in ("linked", "removed", "linked_tree", "readable", "keys_gathered", "switched_over", "finished", "tidied"):
        monkeypatch.setattr(publish, name, wrapped(name, getattr(publish, name)))
    for name in ("rename", "symlink_to"):
        monkeypatch.setattr(Path, name, wrapped(f"Path.{name}", getattr(Path, name)))
    return seen


def killed() -> None:
    os.kill(os.getpid(), signal.SIGKILL)


def termed() -> None:
    os.kill(os.getpid(), signal.SIGTERM)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_stop_at_each_step_leaves_before_or_after_and_again_completes(tmp_path, folders, sets, monkeypatch, capsys,
                                                                      operation):
    start, args, before, after = OPERATIONS[operation]
    done = tmp_path / "done"
    shutil.copytree(folders[start], done, symlinks=True)
    with monkeypatch.context() as m:
        steps = counted(m, 0, lambda: None)
        assert publish.main(["--sign", fakes.KEY, *map(str, args(sets)), str(done)]) == 0
    assert meets(done) == after
    uninterrupted = listing(done)
    total = len(steps)
    assert total > 20
    capsys.readouterr()
    # The killed runs side by side, each on a copy of its own.
    killed_runs = {}
    for at in range(1, total + 1):
        dir = tmp_path / f"kill-{at}"
        shutil.copytree(folders[start], dir, symlinks=True)
        pid = os.fork()
        if pid == 0:
            counted(monkeypatch, at, killed)
            os._exit(publish.main(["--sign", fakes.KEY, *map(str, args(sets)), str(dir)]))
        killed_runs[pid] = at
    while killed_runs:
        pid, status = os.wait()
        at = killed_runs.pop(pid)
        assert os.WIFSIGNALED(status), f"{operation}, killed at step {at} ({steps[at - 1]}), was not"
    for at in range(1, total + 1):
        for kind in ("kill", "term"):
            dir = tmp_path / f"{kind}-{at}"
            if kind == "term":
                shutil.copytree(folders[start], dir, symlinks=True)
                with monkeypatch.context() as m:
                    counted(m, at, termed)
                    status = publish.main(["--sign", fakes.KEY, *map(str, args(sets)), str(dir)])
                err = capsys.readouterr().err
                # A signal while a stopped run cleans up waits for the cleaning.
                if status != 0:
                    said = err.strip().splitlines()[-1]
                    assert status == 143 and said.startswith("publish: stopped by SIGTERM; ")
                    assert "still serves" in said or "now: run the same command again to finish" in said
            assert meets(dir) in (before, after), f"{operation}, stopped by {kind} at step {at} ({steps[at - 1]})"
            for link in dir.iterdir():
                assert link.exists(), f"{operation}, stopped by {kind} at step {at}, left {link.name} leading nowhere"
            status = publish.main(["--sign", fakes.KEY, *map(str, args(sets)), str(dir)])
            capsys.readouterr()
            assert status == 0
            assert listing(dir) == uninterrupted, f"{operation} again, after {kind} at step {at} ({steps[at - 1]})"
