"""The keys that sign arglines, as the tree lists them in
packaging/keys.tsv, read by its fields' names: each release key by its
fingerprint, each image key by the SHA-256 of its public key file.

    tools/keys add KEY                  a release key, from gpg's keyring
    tools/keys add-image FILE           an image key, its public key file
    tools/keys listed FINGERPRINT...    prints those not listed; fails on any
    tools/keys listed-image FILE        fails where FILE's key is not listed
    tools/keys table                    docs/verifying.md's table of them

add and add-image write the key into packaging/keys.tsv and the table
into docs/verifying.md, where it is not there already, for the release
manager to review and commit.
"""
import csv
import io
import re
import sys
from dataclasses import dataclass
from pathlib import Path

from . import gpg
from .files import sha256
from .run import Failure

USAGE = "usage: tools/keys add KEY | add-image FILE | listed FINGERPRINT... | listed-image FILE | table"
TREE = Path(__file__).resolve().parents[2]
LIST = Path("packaging/keys.tsv")
DOC = Path("docs/verifying.md")
BEGIN, END = "<!-- tools/keys table -->", "<!-- end of tools/keys table -->"
SIGNS = {"release": "the sets, the APT, RPM and pacman repositories, the tags",
         "image": "the container image, the provenance"}


@dataclass(frozen=True)
class Key:
    kind: str
    id: str


def read(tree: Path = TREE) -> list[Key]:
    """packaging/keys.tsv's keys, in its order: its comments skipped, its
    fields taken by the names its header gives them."""
    text = "".join(line for line in (tree / LIST).read_text().splitlines(keepends=True) if not line.startswith("#"))
    keys = []
    for row in csv.DictReader(io.StringIO(text), delimiter="\t"):
        if row.get("kind") not in SIGNS or not row.get("id"):
            raise Failure(f"{LIST} has a row that is not a kind of key ({' or '.join(SIGNS)}) and its id: {row}")
        keys.append(Key(row["kind"], row["id"]))
    return keys


def digest_of(file: Path) -> str:
    try:
        return sha256(file)
    except OSError as error:
        raise Failure(f"cannot read {file}: {error.strerror}") from None


def table(keys: list[Key]) -> str:
    """The keys as docs/verifying.md gives them, a row each."""
    rows = ["| kind | fingerprint, or the public key file's SHA-256 | signs |", "| --- | --- | --- |"]
    rows += [f"| {key.kind} | `{key.id}` | {SIGNS[key.kind]} |" for key in keys]
    if not keys:
        rows.append("| | none yet: the release manager adds each key here (tools/keys add) before it first signs | |")
    return "\n".join(rows) + "\n"


def added(key: Key, tree: Path = TREE) -> str:
    """KEY in the list, and the document's table made of the list: made
    again where it is listed already, so that a run stopped between the
    two is completed by the next."""
    doc = (tree / DOC).read_text()
    pattern = re.compile(f"{re.escape(BEGIN)}\n.*?{re.escape(END)}", re.S)
    if not pattern.search(doc):
        raise Failure(f"{DOC} has no table of the keys between {BEGIN} and {END}")
    new = key not in read(tree)
    if new:
        with open(tree / LIST, "a") as file:
            file.write(f"{key.kind}\t{key.id}\n")
    (tree / DOC).write_text(pattern.sub(lambda _: f"{BEGIN}\n{table(read(tree))}{END}", doc))
    if not new:
        return f"keys: {key.id} is listed already"
    return f"keys: {key.kind} key {key.id} added to {LIST} and {DOC}: review and commit them"


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    try:
        match args:
            case ["add", key]:
                print(added(Key("release", gpg.fingerprint(key))))
            case ["add-image", file]:
                print(added(Key("image", digest_of(Path(file)))))
            case ["listed", *fingerprints] if fingerprints:
                listed = {key.id for key in read() if key.kind == "release"}
                missing = [fpr for fpr in fingerprints if fpr not in listed]
                if missing:
                    print(" ".join(missing))
                    return 1
            case ["listed-image", file]:
                if Key("image", digest_of(Path(file))) not in read():
                    return 1
            case ["table"]:
                print(table(read()), end="")
            case _:
                raise Failure(USAGE)
    except Failure as failure:
        print(f"keys: {failure.args[0]}", file=sys.stderr)
        return failure.status
    return 0
