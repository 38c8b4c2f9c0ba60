"""Signs a release set's provenance for cosign, beside the set:
docs/releasing.md tells when, and docs/verifying.md how users check it.

    tools/attest [--no-tlog] --key KEY SET

Writes SET/arglines-VERSION.intoto.jsonl: cosign's attestation, by KEY (a
key file or a KMS URI; a file's password comes from COSIGN_PASSWORD, or
cosign asks for it), of type slsaprovenance1, whose subject is SET's
SHA256SUMS and whose predicate is that of SET's statement,
arglines-VERSION.intoto.json: so it vouches for every file that
SHA256SUMS lists, as a DSSE envelope (cosign's --output-signature; its
--bundle embeds the signer's public key, which Debian 13's cosign then
checks in place of the one it is given), and beside it KEY's public key,
SET/arglines-image.pub.  Refuses, before it signs, a set whose files fail
SHA256SUMS, a statement whose subjects are not SHA256SUMS's files, and a
KEY whose public key packaging/keys.tsv does not list.  --no-tlog: no
entry in the public transparency log.  Needs cosign and python3 (Debian
13's: Debian 12 has no cosign).
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

from . import keys, options, releaseset
from .files import sha256
from .run import Failure

USAGE = "usage: tools/attest [--no-tlog] --key KEY SET"


def cosign(what: str, argv: list[str], output: Path | None = None) -> None:
    """cosign ARGV, its standard output into OUTPUT; what it says kept
    but where it fails.  Its input is the user's, where it asks for a
    key's password."""
    with open(output if output else os.devnull, "wb") as out:
        done = subprocess.run(["cosign", *argv], stdout=out, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        raise Failure(f"{what} failed")


def checked(folder: Path) -> Path:
    """FOLDER's statement, once FOLDER is a set whose files are those its
    SHA256SUMS lists, and the statement's subjects are those files."""
    return releaseset.provenance(folder, releaseset.listed(folder))


def attested(folder: Path, key: str, tlog: bool, listed: list[keys.Key]) -> str:
    statement = checked(folder)
    bundle = statement.name.removesuffix(".json") + ".jsonl"
    predicate, signed, public = folder / f".{bundle}.predicate", folder / f".{bundle}", folder / f".{releaseset.IMAGE_KEY}"
    try:
        predicate.write_text(json.dumps(json.loads(statement.read_text())["predicate"], indent=2, ensure_ascii=False) + "\n")
        # Users compare arglines-image.pub with the keys that the tree
        # lists: an attestation is signed by none other.
        cosign(f"cosign public-key --key {key}", ["public-key", "--key", key], public)
        if keys.Key("image", sha256(public)) not in listed:
            raise Failure(f"the image key {key} is not among those that {keys.LIST} lists, which users compare"
                          f" {releaseset.IMAGE_KEY} with: add its public key (tools/keys add-image FILE), commit, and attest again")
        cosign(f"cosign attest-blob --key {key}",
               ["attest-blob", "--yes", "--key", key, *([] if tlog else ["--tlog-upload=false"]), "--type", "slsaprovenance1",
                "--predicate", str(predicate), "--output-signature", str(signed), str(folder / releaseset.SUMS)])
        # cosign writes it for its owner alone; it is served with the set,
        # and so is the public key that checks it.
        signed.chmod(0o644)
        public.chmod(0o644)
        public.replace(folder / releaseset.IMAGE_KEY)
        signed.replace(folder / bundle)
    finally:
        for scratch in (predicate, signed, public):
            scratch.unlink(missing_ok=True)
    files = len(releaseset.sums_read(folder / releaseset.SUMS))
    return f"attest: {folder}/{bundle}, the provenance of SHA256SUMS's {files} files, signed by {key}"


def main(argv: list[str] | None = None) -> int:
    try:
        given = options.parse(sys.argv[1:] if argv is None else argv, {"--key"}, USAGE, frozenset({"--no-tlog"}))
        if len(given.args) != 1 or "--key" not in given.values:
            raise Failure(USAGE)
        if not shutil.which("cosign"):
            raise Failure("cosign is missing: apt-get install cosign (Debian 13)")
        print(attested(Path(given.args[0]).resolve(), given.values["--key"], "--no-tlog" not in given.values, keys.read()))
    except Failure as failure:
        print(f"attest: {failure.args[0]}", file=sys.stderr)
        return failure.status
    return 0
