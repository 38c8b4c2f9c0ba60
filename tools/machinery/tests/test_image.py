"""What tools/attest and tools/publish-image refuse before they sign or
push anything, and what attest leaves, with cosign's stand-in: nothing
but the attestation and the public key, readable by everyone."""
import hashlib
import json
import os
import stat
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

from machinery import attest, keys, publish_image
from machinery.files import sha256
from machinery.run import Failure

COSIGN = """#!/usr/bin/python3
import os, sys
args = sys.argv[1:]
key = args[args.index("--key") + 1]
if key == "bad":
    sys.exit("cosign: no such key")
if args[0] == "public-key":
    print(f"PUBLIC KEY {key}")
elif args[0] == "attest-blob":
    out = args[args.index("--output-signature") + 1]
    with open(out, "w") as file:
        file.write(f"signed by {key}\\n")
    os.chmod(out, 0o600)
"""


@pytest.fixture
def folder(tmp_path, monkeypatch) -> Path:
    """A set of three files, its SHA256SUMS and provenance; cosign's
    stand-in first on PATH."""
    bin = tmp_path / "bin"
    bin.mkdir()
    (bin / "cosign").write_text(COSIGN)
    (bin / "cosign").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin}:{os.environ['PATH']}")
    folder = tmp_path / "set"
    folder.mkdir()
    for name in ("arglines-1.0.0.tar.gz", "arglines-1.0.0.oci.tar"):
        (folder / name).write_text(name)
    (folder / "arglines-1.0.0.cdx.json").write_text("{}")
    names = sorted(entry.name for entry in folder.iterdir())
    (folder / "SHA256SUMS").write_text("".join(f"{sha256(folder / name)}  {name}\n" for name in names))
    subjects = [{"name": name, "digest": {"sha256": sha256(folder / name)}} for name in names]
    (folder / "arglines-1.0.0.intoto.json").write_text(json.dumps(
        {"subject": [*subjects, {"name": "pkg:oci/arglines", "digest": {"sha256": "0" * 64}}], "predicate": {"p": 1}}))
    return folder


def listed(*public_keys: str) -> list[keys.Key]:
    return [keys.Key("image", hashlib.sha256(f"PUBLIC KEY {key}\n".encode()).hexdigest()) for key in public_keys]


def test_attest_leaves_the_attestation_and_the_key_readable_by_all(folder):
    said = attest.attested(folder, "ours.key", False, listed("ours.key"))
    assert said.endswith("the provenance of SHA256SUMS's 3 files, signed by ours.key")
    for name, text in [("arglines-1.0.0.intoto.jsonl", "signed by ours.key\n"), ("arglines-image.pub", "PUBLIC KEY ours.key\n")]:
        assert (folder / name).read_text() == text
        assert stat.S_IMODE((folder / name).stat().st_mode) == 0o644
    assert not [entry.name for entry in folder.iterdir() if entry.name.startswith(".")]


def changed(folder: Path) -> None:
    (folder / "arglines-1.0.0.tar.gz").write_text("another")


def other_subjects(folder: Path) -> None:
    statement = folder / "arglines-1.0.0.intoto.json"
    statement.write_text(statement.read_text().replace('"arglines-1.0.0.tar.gz"', '"arglines-0.9.0.tar.gz"'))


@pytest.mark.parametrize("spoil, key, said", [
    (lambda folder: (folder / "SHA256SUMS").unlink(), "ours.key", "is not a release set: it has no SHA256SUMS"),
    (lambda folder: (folder / "arglines-1.0.0.intoto.json").unlink(), "ours.key", "has no provenance"),
    (changed, "ours.key", "fails its SHA256SUMS, in arglines-1.0.0.tar.gz"),
    (other_subjects, "ours.key", "subjects are not the files of SHA256SUMS"),
    (lambda folder: None, "theirs.key", "is not among those that packaging/keys.tsv lists"),
    (lambda folder: None, "bad", "cosign public-key --key bad failed"),
])
def test_attest_refuses_before_it_signs(folder, spoil, key, said):
    spoil(folder)
    before = sorted(entry.name for entry in folder.iterdir())
    with pytest.raises(Failure, match=said):
        attest.attested(folder, key, False, listed("ours.key"))
    assert sorted(entry.name for entry in folder.iterdir()) == before


@pytest.mark.parametrize("argv, said", [
    (["set", "registry/arglines"], "usage: tools/publish-image"),
    (["--key", "k", "set"], "usage: tools/publish-image"),
    (["--kye", "k", "set", "registry/arglines"], "no option --kye;"),
    (["--key", "k", "set", "Registry With Spaces"], "is not REGISTRY/REPOSITORY"),
])
def test_publish_image_refuses_its_arguments(argv, said):
    with pytest.raises(Failure, match=said):
        publish_image.asked(argv)


def unlisted(name: str) -> Callable[[Path], None]:
    """NAME taken out of the set and its SHA256SUMS."""
    def spoil(folder: Path) -> None:
        sums = folder / "SHA256SUMS"
        sums.write_text("".join(line for line in sums.read_text().splitlines(True) if not line.endswith(f"  {name}\n")))
        (folder / name).unlink()
    return spoil


@pytest.mark.parametrize("spoil, said", [
    (lambda folder: (folder / "SHA256SUMS").unlink(), "has no SHA256SUMS"),
    (unlisted("arglines-1.0.0.oci.tar"), "has no container image"),
    (lambda folder: (folder / "arglines-1.0.0.oci.tar").unlink(), "fails its SHA256SUMS, in arglines-1.0.0.oci.tar"),
    (lambda folder: (folder / "arglines-1.0.0.oci.tar").write_text("changed"), "fails its SHA256SUMS, in arglines-1.0.0.oci.tar"),
    (unlisted("arglines-1.0.0.cdx.json"), "has no SBOM"),
    (lambda folder: (folder / "arglines-1.0.0.intoto.json").unlink(), "has no provenance"),
    (other_subjects, "subjects are not the files of SHA256SUMS"),
])
def test_publish_image_refuses_a_set_before_it_pushes(folder, spoil, said):
    spoil(folder)
    with pytest.raises(Failure, match=said):
        publish_image.archive_checked(folder)


def test_publish_image_takes_every_key_given(monkeypatch, folder):
    monkeypatch.setattr(publish_image.shutil, "which", lambda program: program)
    ask = publish_image.asked(["--key", "a", "--plain-http", "--key", "b", str(folder), "127.0.0.1:5000/arglines"])
    assert (ask.keys, ask.tls("dest-tls"), ask.cosign_options()) == (["a", "b"], ["--dest-tls-verify=false"],
                                                                    ["--allow-http-registry"])


def test_publishing_the_image_needs_no_python3_debian():
    """tools/attest and tools/publish-image run where releasing.md names
    only skopeo, cosign, jq and python3 to install."""
    done = subprocess.run([sys.executable, "-B", "-c", "import sys; sys.modules['debian'] = None; "
                           "import machinery.attest, machinery.publish_image"],
                          cwd=Path(__file__).resolve().parents[2], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
