"""A release set, as tools/release writes it: SHA256SUMS names its files
and their SHA-256, SHA256SUMS.asc signs that, and the files beside them
that SHA256SUMS cannot list (signatures, checksums, Debian's records of
the builds, the provenance and the keys) are each proved another way.

    tools/set-files SET                        each file: its name, kind, arch, version, and what it is of
    tools/set-files [--arch ARCH] SET KIND...  the paths of the files of those kinds, of that architecture

Both refuse a SET that holds a file of no kind; the second fails where
SET holds no file of those kinds.
"""
import email.utils
import json
import os
import re
import sys
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

from . import gpg, options
from .files import sha256
from .run import Failure

SUMS = "SHA256SUMS"
KEYS = "arglines-keys.gpg"
IMAGE_KEY = "arglines-image.pub"


# What each file of a set is, by its name: its kind, as this table's
# first pattern that matches the whole name says, and the architecture
# and version the name carries.  A signature (.asc, .sig) or a checksum
# (.sha256) of a file of the set is of the kind signature or checksum,
# and names that file.  Kinds whose file SHA256SUMS lists come first.
V = r"(?P<version>[0-9][0-9.]*)"
KINDS: tuple[tuple[str, str], ...] = (
    ("source", rf"arglines-{V}\.tar\.gz"),
    ("dsc", rf"arglines_{V}-[0-9]+\.dsc"),
    ("debian-tarball", rf"arglines_{V}-[0-9]+\.debian\.tar\.xz"),
    ("srpm", rf"arglines-{V}-[0-9]+\.src\.rpm"),
    ("deb", rf"arglines_{V}-[0-9]+_(?P<arch>[a-z0-9]+)\.deb"),
    ("rpm", rf"arglines-{V}-[0-9]+\.(?P<arch>[a-z0-9_]+)\.rpm"),
    # By the target triple (Linux-DEBARCH before 1.8.0).
    ("static", rf"arglines-{V}-(?P<arch>[A-Za-z][A-Za-z0-9_]*-[a-z0-9_-]+)\.tar\.gz"),
    ("pacman", rf"arglines-{V}-[0-9]+-(?P<arch>[a-z0-9_]+)\.pkg\.tar\.zst"),
    ("arch-source", rf"arglines-{V}-[0-9]+\.src\.tar\.gz"),
    ("image", rf"arglines-{V}\.oci\.tar"),
    ("keyring-deb", rf"arglines-archive-keyring_{V}_all\.deb"),
    ("keyring-dsc", rf"arglines-archive-keyring_{V}\.dsc"),
    ("keyring-tarball", rf"arglines-archive-keyring_{V}\.tar\.xz"),
    ("release-rpm", rf"arglines-release-{V}-[0-9]+\.noarch\.rpm"),
    ("release-srpm", rf"arglines-release-{V}-[0-9]+\.src\.rpm"),
    ("sbom", rf"arglines-{V}\.cdx\.json"),
    ("record", rf"arglines-{V}\.buildinfo"),
    # Beside SHA256SUMS, each proved another way (proved() tells how).
    ("sums", re.escape(SUMS)),
    ("keys", re.escape(KEYS)),
    ("image-key", re.escape(IMAGE_KEY)),
    ("provenance", rf"arglines-{V}\.intoto\.json"),
    ("attestation", rf"arglines-{V}\.intoto\.jsonl"),
    # Debian's records of each .deb's build, signed by debsign.
    ("debian-record", rf"arglines(-archive-keyring)?_{V}(-[0-9]+)?_(?P<arch>[a-z0-9]+)\.(buildinfo|changes)"),
)
LISTED = {kind for kind, _ in KINDS[:[kind for kind, _ in KINDS].index("sums")]}


@dataclass(frozen=True)
class Entry:
    name: str
    kind: str
    # As the file's own format names them; "" where the name gives none.
    arch: str = ""
    version: str = ""
    # The file of the set that a signature or a checksum is of.
    of: str = ""


def entry(name: str) -> Entry | None:
    """What NAME is in a set, or None for a name that no set holds."""
    for kind, pattern in KINDS:
        match = re.fullmatch(pattern, name)
        if match:
            found = match.groupdict()
            return Entry(name, kind, found.get("arch") or "", found.get("version") or "")
    base, _, suffix = name.rpartition(".")
    of = entry(base) if suffix in ("asc", "sig", "sha256") else None
    if of is None or of.kind not in LISTED | {"sums"}:
        return None
    return Entry(name, "checksum" if suffix == "sha256" else "signature", of.arch, of.version, base)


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


def entries(names: Iterable[str]) -> list[Entry]:
    """Those of NAMES that a set holds, in the order of their names."""
    return [found for name in sorted(names) if (found := entry(name))]


def named(names: Iterable[str], *kinds: str) -> list[Entry]:
    """Those of NAMES that are files of KINDS, in the order of their names."""
    return [found for found in entries(names) if found.kind in kinds]


def one(names: Iterable[str], kind: str, where: Path, what: str) -> Entry:
    """The one file of KIND among NAMES, those of the set WHERE; WHAT
    names it for a user, and how to make it."""
    found = named(names, kind)
    if len(found) != 1:
        raise Failure(f"{where} has {'no' if not found else 'more than one'} {what}")
    return found[0]


def listed(folder: Path) -> dict[str, str]:
    """FOLDER's SHA256SUMS, once every file it lists is there and matches."""
    if not (folder / SUMS).is_file():
        raise Failure(f"{folder} is not a release set: it has no SHA256SUMS")
    sums = sums_read(folder / SUMS)
    failed = differing(folder, sums)
    if failed:
        raise Failure(f"{folder} fails its SHA256SUMS, in {' '.join(failed)}: fetch or make those files anew")
    return sums


def covering(statement: Path, sums: dict[str, str]) -> bool:
    """The provenance STATEMENT's subjects, but the image's index (a
    package URL), are the files that SUMS lists, each once."""
    try:
        subjects = json.loads(statement.read_bytes()).get("subject", [])
        return sorted((str(subject["name"]), str(subject["digest"]["sha256"])) for subject in subjects
                      if not str(subject.get("name")).startswith("pkg:")) == sorted(sums.items())
    except (ValueError, KeyError, TypeError, AttributeError):
        return False


def provenance(folder: Path, sums: dict[str, str]) -> Path:
    """FOLDER's provenance, once its subjects are the files of SUMS, its
    SHA256SUMS."""
    statement = folder / one(os.listdir(folder), "provenance", folder,
                             "provenance (arglines-VERSION.intoto.json): make the set with tools/release").name
    if not covering(statement, sums):
        raise Failure(f"{statement.name}'s subjects are not the files of SHA256SUMS: make the set anew")
    return statement


def record_fields(text: str) -> dict[str, str]:
    """A build record's fields, as Debian's .buildinfo writes them: a
    field of many lines as its items, a line each, without their commas."""
    fields: dict[str, str] = {}
    name = ""
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name] += ("\n" if fields[name] else "") + line.strip().removesuffix(",")
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
        else:
            name = ""
    return fields


def pinned(lines: str) -> list[str]:
    """The packages that LINES name as NAME (= VERSION), as NAME=VERSION."""
    return [f"{m[1]}={m[2]}" for m in re.finditer(r"^ *([^ \n]+) \(= ([^)\n]+)\),?$", lines, re.M)]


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
    sums = listed(path)
    name = one(sums, "record", path, "build record").name
    record = record_fields((path / name).read_text())
    version, date = record.get("Version", ""), record.get("Build-Date", "")
    if not re.fullmatch(r"[0-9][0-9.]*", version) or not date:
        raise Failure(f"{path}'s build record has no Version or Build-Date")
    if keyring_name(version) not in sums:
        raise Failure(f"{path} has no keyring package: make it with tools/release --repo URL")
    return ReleaseSet(path, version, sums, epoch_of(date, f"{path}/{name}'s Build-Date"))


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
        found = entry(name) or Entry(name, "")
        if name in s.sums or found.kind in ("sums", "keys") or found.of == SUMS:
            continue
        if found.kind == "signature" and found.of in s.sums:
            if not gpg.verified(keyring, file, s.path / found.of):
                raise Failure(f"{s.path}/{name} is not a good signature of {found.of} by a key its users hold: make the set anew")
        elif found.kind == "checksum" and found.of in s.sums:
            if file.read_text() != sums_text({found.of: s.sums[found.of]}):
                raise Failure(f"{s.path}/{name} is not {found.of}'s SHA-256 that SHA256SUMS gives: make the set anew")
        elif found.kind == "debian-record":
            if not gpg.verified(keyring, file):
                raise Failure(f"{s.path}/{name} is not signed by a key its users hold: make the set anew")
        elif found.kind == "provenance" and found.version == s.version:
            if not covering(file, s.sums):
                raise Failure(f"{s.path}/{name}'s subjects are not the files of SHA256SUMS: make the set anew")
        elif found.kind == "image-key" or found.kind == "attestation" and found.version == s.version:
            # cosign's, which users check with cosign and the image's key.
            pass
        else:
            raise Failure(f"{s.path} holds {name}, which its signed SHA256SUMS does not list: take it out of the set,"
                          " or make the set anew")
    return signers


USAGE = "usage: tools/set-files SET | [--arch ARCH] SET KIND..."


def main(argv: list[str] | None = None) -> int:
    try:
        given = options.parse(sys.argv[1:] if argv is None else argv, {"--arch"}, USAGE)
        if not given.args:
            raise Failure(USAGE)
        folder, kinds = Path(given.args[0]), given.args[1:]
        known = [kind for kind, _ in KINDS] + ["signature", "checksum"]
        for kind in kinds:
            if kind not in known:
                raise Failure(f"no kind {kind}: a set's kinds are {' '.join(known)}")
        if not (folder / SUMS).is_file():
            raise Failure(f"{folder} is not a release set: it has no SHA256SUMS")
        names = [path.name for path in folder.iterdir()]
        every = entries(names)
        strangers = sorted(set(names) - {found.name for found in every})
        if strangers:
            raise Failure(f"{folder} holds {' '.join(strangers)}, which no set holds: take it out, or make the set anew")
        if not kinds:
            for found in every:
                print("\t".join((found.name, found.kind, found.arch or "-", found.version or "-", found.of or "-")))
            return 0
        chosen = [found for found in every if found.kind in kinds and given.values.get("--arch", found.arch) == found.arch]
        if not chosen:
            raise Failure(f"{folder} holds no {' or '.join(kinds)}" +
                          (f" of {given.values['--arch']}" if "--arch" in given.values else ""))
        print("".join(f"{folder / found.name}\n" for found in chosen), end="")
    except Failure as failure:
        print(f"set-files: {failure.args[0]}", file=sys.stderr)
        return failure.status
    return 0
