"""Stand-ins for gpg and the three repository formats, so that the
publisher's state machine runs in milliseconds: a key is its name, a
"signature" names the key and the SHA-256 of what it signs, a package is a
file named as the real ones are, and each repository's index lists its
packages' SHA-256, signed."""
import hashlib
import os
import re
import shutil
from pathlib import Path
from types import SimpleNamespace

from machinery import publish, releaseset
from machinery.releaseset import sums_text
from machinery.run import Failure

KEY = "KEY"
STRANGER = "STRANGER"


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def keyring(*keys: str) -> bytes:
    return "".join(f"{key}\n" for key in keys).encode()


def keys_in(keys: bytes) -> list[str]:
    return keys.decode().split()


def sign(key: str, data: Path, out: Path) -> None:
    out.write_text(f"{key} {digest(data)}\n")


def verified(keyring_path: Path, signature: Path, data: Path | None = None, output: Path | None = None) -> list[str]:
    try:
        key, signed = signature.read_text().split()
    except (OSError, ValueError):
        return []
    if data is None or key not in keys_in(keyring_path.read_bytes()) or not data.is_file() or digest(data) != signed:
        return []
    return [key]


class Signer:
    def __init__(self, key: str, time: int | None = None) -> None:
        self.key, self.time = key, time

    def detached(self, what: str, data: Path, out: Path, armor: bool = False) -> None:
        sign(self.key, data, out)


def package_keys(package: Path) -> bytes:
    return package.read_bytes().split(b"\n", 1)[1]


gpg = SimpleNamespace(
    signing_key_checked=lambda key: key,
    fingerprints=keys_in,
    merged=lambda rings: keyring(*dict.fromkeys(key for ring in rings for key in keys_in(ring))),
    exported=lambda key: keyring(key),
    deb_keys=package_keys,
    rpm_keys=package_keys,
    verified=verified,
    Signer=Signer,
)


def version_key(version: str) -> list[int]:
    return [int(part) for part in re.findall(r"[0-9]+", version)]


def fake_format(folder: str, pattern: str, pool: Path = Path(".")) -> SimpleNamespace:
    """A repository of the files of a set that PATTERN matches, in POOL,
    with an INDEX of their SHA-256 and INDEX.sig."""

    def packages(repo: Path) -> list[Path]:
        return sorted(p for p in (repo / pool).iterdir() if p.is_file() and re.fullmatch(pattern, p.name)) \
            if (repo / pool).is_dir() else []

    def published(sums: dict[str, str], version: str) -> dict[str, str]:
        return {str(pool / name): name for name in sums if re.fullmatch(pattern, name)}

    def home(name: str) -> Path | None:
        return pool if re.fullmatch(pattern, name) else None

    def carry(cur: Path | None, new: Path, leave: set[str]) -> None:
        (new / pool).mkdir(parents=True)
        for path in packages(cur) if cur is not None else []:
            if path.name not in leave:
                os.link(path, new / pool / path.name)

    def add(s, new: Path, context) -> None:
        for name, source in published(s.sums, s.version).items():
            if (new / name).exists():
                raise Failure(f"{name} is published already, with other bytes")
            shutil.copyfile(s.path / source, new / name)

    def index(new: Path, cur: Path | None, context) -> list[Path]:
        (new / "INDEX").write_text(sums_text({p.name: digest(p) for p in packages(new)}) + f"when {context.when}\n")
        context.signer.detached(folder, new / "INDEX", new / "INDEX.sig")
        return [new / "INDEX", new / "INDEX.sig"]

    def check(whose: str, repo: Path, keyring_path: Path, version: str, context) -> None:
        if not verified(keyring_path, repo / "INDEX.sig", repo / "INDEX"):
            raise Failure(f"{whose}'s {folder} index does not verify")
        listed = dict(line.split("  ")[::-1] for line in (repo / "INDEX").read_text().splitlines() if "  " in line)
        for path in packages(repo):
            if listed.get(path.name) != digest(path):
                raise Failure(f"in {whose}, {folder}/{path.name} is in no signed index")

    return SimpleNamespace(FOLDER=folder, POOL=pool, packages=packages, published=published, home=home, carry=carry,
                           add=add, index=index, check=check, same=lambda ours, theirs: digest(ours) == digest(theirs))


def fake_apt() -> SimpleNamespace:
    apt = fake_format("deb", r".*\.(deb|dsc)", Path("pool/main"))
    apt.DISTS = Path(".")

    def versions(repo: Path) -> list[str]:
        found = [m[1] for p in apt.packages(repo) if (m := re.fullmatch(r"arglines_(.*)-1\.dsc", p.name))]
        return sorted(found, key=version_key)

    def keyring_versions(repo: Path) -> list[str]:
        found = [m[1] for p in apt.packages(repo) if (m := re.fullmatch(r"arglines-archive-keyring_(.*)_all\.deb", p.name))]
        return sorted(found, key=version_key)

    apt.versions, apt.keyring_versions = versions, keyring_versions
    apt.keyring_package = lambda repo, version: repo / apt.POOL / f"arglines-archive-keyring_{version}_all.deb"
    return apt


def fake_rpm() -> SimpleNamespace:
    rpm = fake_format("rpm", r".*\.rpm")
    rpm.release_package = lambda repo, version: repo / f"arglines-release-{version}-1.noarch.rpm"
    return rpm


def fake_pacman() -> SimpleNamespace:
    pacman = fake_format("pacman", r".*\.pkg\.tar\.zst", Path("x86_64"))
    carry, check = pacman.carry, pacman.check
    # Made only where a state before had one, or a set adds a package.
    pacman.carry = lambda cur, new, leave: carry(cur, new, leave) if cur is not None else None

    def add(s, new: Path, context) -> None:
        (new / "x86_64").mkdir(parents=True, exist_ok=True)
        fake_add(s, new, context)

    fake_add = pacman.add
    pacman.add = add
    index = pacman.index
    pacman.index = lambda new, cur, context: index(new, cur, context) if new.is_dir() else []
    pacman.check = lambda whose, repo, keys, version, context: check(whose, repo, keys, version, context) \
        if repo.is_dir() else None
    return pacman


def installed(monkeypatch) -> None:
    """The stand-ins, in the publisher's and the set's modules."""
    apt, rpm, pacman = fake_apt(), fake_rpm(), fake_pacman()
    for name, module in (("apt", apt), ("rpm", rpm), ("gpg", gpg)):
        monkeypatch.setattr(publish, name, module)
    monkeypatch.setattr(publish, "FORMATS", {"deb": apt, "rpm": rpm, "pacman": pacman})
    monkeypatch.setattr(publish, "COMMANDS", ())
    monkeypatch.setattr(releaseset, "gpg", gpg)


def made_set(folder: Path, version: str, keys: tuple[str, ...] = (KEY,), signer: str = KEY) -> Path:
    """A signed set of VERSION, whose packages carry KEYS, in FOLDER."""
    folder.mkdir(parents=True)
    files = {
        f"arglines_{version}-1.dsc": b"source\n",
        f"arglines_{version}-1_amd64.deb": f"arglines {version}\n".encode(),
        f"arglines-archive-keyring_{version}_all.deb": b"keyring\n" + keyring(*keys),
        f"arglines-{version}-1.x86_64.rpm": f"arglines {version}\n".encode(),
        f"arglines-release-{version}-1.noarch.rpm": b"release\n" + keyring(*keys),
        f"arglines-{version}-1-x86_64.pkg.tar.zst": f"arglines {version}\n".encode(),
        f"arglines-{version}.buildinfo": f"Format: 1.0\nVersion: {version}\nBuild-Date: Fri, 01 Jan 2027 00:00:00 +0000\n".encode(),
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    (folder / "SHA256SUMS").write_text(sums_text({name: digest(folder / name) for name in sorted(files)}))
    sign(signer, folder / "SHA256SUMS", folder / "SHA256SUMS.asc")
    (folder / "arglines-keys.gpg").write_bytes(keyring(*keys))
    return folder
