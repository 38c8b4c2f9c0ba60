"""A release set, as tools/release writes it: SHA256SUMS names its files
and their SHA-256, SHA256SUMS.asc signs that, and the files beside them
that SHA256SUMS cannot list (signatures, checksums, Debian's records of
the builds, the provenance and the keys) are each proved another way."""
import email.utils
import json
import re
from dataclasses import dataclass
from pathlib import Path

from . import gpg
from .files import sha256
from .run import Failure

SUMS = "SHA256SUMS"
KEYS = "arglines-keys.gpg"
IMAGE_KEY = "arglines-image.pub"


def keyring_name(version: str) -> str:
    """The keyring package, apt's keys and sources, of VERSION's set."""
    return f"arglines-archive-keyring_{version}_all.deb"


def release_name(version: str) -> str:
    """The release package, dnf's and zypper's keys and .repo, of VERSION's set."""
    return f"arglines-release-{version}-1.noarch.rpm"


def version_key(version: str) -> list[int]:
    """VERSION's place among the others, oldest first, as sort -V orders them."""
    return [int(part) for part in re.findall(r"[0-9]+", version)]


def epoch_of(date: str, where: str) -> int:
    """An RFC 2822 date, as Debian's files write them, in seconds."""
    try:
        parsed = email.utils.parsedate_to_datetime(date)
    except (TypeError, ValueError):
        parsed = None
    if parsed is None or parsed.tzinfo is None:
        raise Failure(f"{where} gives no date of RFC 2822's form with its zone: {date!r}")
    return int(parsed.timestamp())


def sums_read(path: Path) -> dict[str, str]:
    """A SHA256SUMS file as sha256sum writes it: each name's SHA-256."""
    sums = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = re.fullmatch(r"([0-9a-f]{64}) [ *]([^/\n]+)", line)
        if not match or match[2] in (".", ".."):
            raise Failure(f"{path}'s line {number} is not a SHA-256 and a file's name, as sha256sum writes them")
        sums[match[2]] = match[1]
    return sums


def sums_text(sums: dict[str, str]) -> str:
    return "".join(f"{digest}  {name}\n" for name, digest in sums.items())


def differing(folder: Path, sums: dict[str, str]) -> list[str]:
    """The names of SUMS whose files in FOLDER are missing or differ."""
    return [name for name, digest in sums.items()
            if not (folder / name).is_file() or sha256(folder / name) != digest]


@dataclass
class ReleaseSet:
    path: Path
    version: str
    sums: dict[str, str]
    # The release's own time, as its packages carry it.
    when: int

    def keys(self) -> bytes:
        keys = self.path / KEYS
        return keys.read_bytes() if keys.is_file() else b""

    def files(self) -> list[str]:
        return sorted(entry.name for entry in self.path.iterdir())


def opened(path: Path) -> ReleaseSet:
    """The signed set in PATH, whose files match its SHA256SUMS; its
    signature and the files beside SHA256SUMS are proved by proved()."""
    if not (path / SUMS).is_file():
        raise Failure(f"{path} is not a release set: it has no SHA256SUMS")
    if not (path / f"{SUMS}.asc").is_file():
        raise Failure(f"{path} has no SHA256SUMS.asc: it is not signed. Publish signed sets alone (tools/release --sign KEY)")
    sums = sums_read(path / SUMS)
    failed = differing(path, sums)
    if failed:
        raise Failure(f"{path} fails its SHA256SUMS, in {' '.join(failed)}: fetch or make those files anew")
    records = [name for name in sums if re.fullmatch(r"arglines-[0-9][0-9.]*\.buildinfo", name)]
    if len(records) != 1:
        raise Failure(f"{path} has no build record")
    # Only here: the tools that read no record need no python3-debian.
    from debian.deb822 import Deb822
    with open(path / records[0]) as file:
        record = Deb822(file)
    version, date = record.get("Version", ""), record.get("Build-Date", "")
    if not re.fullmatch(r"[0-9][0-9.]*", version) or not date:
        raise Failure(f"{path}'s build record has no Version or Build-Date")
    if keyring_name(version) not in sums:
        raise Failure(f"{path} has no keyring package: make it with tools/release --repo URL")
    return ReleaseSet(path, version, sums, epoch_of(date, f"{path}/{records[0]}'s Build-Date"))


def proved(s: ReleaseSet, keyring: Path) -> list[str]:
    """The signers, among KEYRING's keys, of S's SHA256SUMS; refuses a set
    that they do not sign, or that holds a file that neither SHA256SUMS
    lists nor one of them proves, naming it."""
    signers = gpg.verified(keyring, s.path / f"{SUMS}.asc", s.path / SUMS)
    if not signers:
        raise Failure(f"{s.path}'s SHA256SUMS.asc does not verify with the keys that its users hold (the set's {KEYS}, and"
                      " those of the keyring and release packages served): sign the set with one of those, or make it anew")
    for name in s.files():
        file = s.path / name
        if not file.is_file() or file.is_symlink():
            raise Failure(f"{s.path} holds {name}, which is not a file: take it out of the set")
        if name in s.sums or name in (SUMS, f"{SUMS}.asc", KEYS):
            continue
        base, _, suffix = name.rpartition(".")
        if suffix in ("asc", "sig") and base in s.sums:
            if not gpg.verified(keyring, file, s.path / base):
                raise Failure(f"{s.path}/{name} is not a good signature of {base} by a key its users hold: make the set anew")
        elif suffix == "sha256" and base in s.sums:
            if file.read_text() != f"{s.sums[base]}  {base}\n":
                raise Failure(f"{s.path}/{name} is not {base}'s SHA-256 that SHA256SUMS gives: make the set anew")
        elif re.fullmatch(r"arglines(-archive-keyring)?_[0-9][0-9.]*(-[0-9]+)?_[a-z0-9]+\.(buildinfo|changes)", name):
            # Debian's records of the builds, signed by debsign.
            if not gpg.verified(keyring, file):
                raise Failure(f"{s.path}/{name} is not signed by a key its users hold: make the set anew")
        elif name == f"arglines-{s.version}.intoto.json":
            subjects = {subject.get("name"): subject.get("digest", {}).get("sha256")
                        for subject in json.loads(file.read_bytes()).get("subject", [])}
            if {name: digest for name, digest in subjects.items() if not str(name).startswith("pkg:")} != s.sums:
                raise Failure(f"{s.path}/{name}'s subjects are not the files of SHA256SUMS: make the set anew")
        elif name in (f"arglines-{s.version}.intoto.jsonl", IMAGE_KEY):
            # cosign's, which users check with cosign and the image's key.
            continue
        else:
            raise Failure(f"{s.path} holds {name}, which its signed SHA256SUMS does not list: take it out of the set,"
                          " or make the set anew")
    return signers
