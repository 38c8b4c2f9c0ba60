"""Pushes a release set's container image to a registry and signs it
there: docs/releasing.md tells when, and docs/verifying.md how users
check it.

    tools/publish-image [--plain-http] [--no-tlog] --key KEY [--key KEY]... SET REGISTRY/REPOSITORY

Copies SET's arglines-VERSION.oci.tar, every platform of it with the
digests it has, to REPOSITORY:VERSION (skopeo copy --all
--preserve-digests); signs the index and each platform's manifest with
each cosign KEY (a key file or a KMS URI; a file's password comes from
COSIGN_PASSWORD, or cosign asks for it), the signatures stored beside the
image in the registry; attaches to the index and each platform's manifest
the set's provenance (cosign attest --type slsaprovenance1), and to each
platform's manifest its part of the set's SBOM (--type cyclonedx), with
each KEY; and only then moves REPOSITORY:latest to it, where VERSION is
the newest version tagged there.  Refuses, before it pushes anything, a
set whose files fail SHA256SUMS, a provenance whose subjects are not
those files, and a VERSION tag that names another image already: a
published version never changes.  --plain-http: a registry
without TLS, on this machine (CI's).  --no-tlog: no entry in the public
transparency log, which a registry that the world cannot see has no use
for.  Needs skopeo, cosign and python3 (Debian 13's: Debian 12 has no
cosign).
"""
import hashlib
import json
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from . import options, releaseset
from .cyclonedx import platform_part
from .run import CommandFailed, Failure, command

USAGE = "usage: tools/publish-image [--plain-http] [--no-tlog] --key KEY [--key KEY]... SET REGISTRY/REPOSITORY"
TREE = Path(__file__).resolve().parents[2]


@dataclass(frozen=True)
class Asked:
    folder: Path
    repository: str
    keys: list[str]
    plain_http: bool
    tlog: bool

    def tls(self, which: str = "tls") -> list[str]:
        return [f"--{which}-verify=false"] if self.plain_http else []

    def cosign_options(self) -> list[str]:
        return (["--allow-http-registry"] if self.plain_http else []) + ([] if self.tlog else ["--tlog-upload=false"])


def asked(argv: list[str]) -> Asked:
    given = options.parse(argv, {"--key"}, USAGE, frozenset({"--plain-http", "--no-tlog"}), many=frozenset({"--key"}))
    if len(given.args) != 2 or not given.many.get("--key"):
        raise Failure(USAGE)
    folder, repository = given.args
    if not re.fullmatch(r"[a-z0-9.-]+(:[0-9]+)?/[a-z0-9._/-]+", repository):
        raise Failure(f"{repository!r} is not REGISTRY/REPOSITORY")
    for program in ("skopeo", "cosign"):
        if not shutil.which(program):
            raise Failure(f"{program} is missing: apt-get install skopeo cosign (Debian 13)")
    return Asked(Path(folder).resolve(), repository, given.many["--key"], "--plain-http" in given.values,
                 "--no-tlog" not in given.values)


def archive_checked(folder: Path) -> tuple[str, str, Path, Path]:
    """The set's image archive and its version, and what is attached to
    it: the provenance and the SBOM; once the set's files match its
    SHA256SUMS, which lists the SBOM, and the provenance's subjects are
    those files."""
    sums = releaseset.listed(folder)
    found = releaseset.one(sums, "image", folder, "container image (arglines-VERSION.oci.tar)")
    sbom = releaseset.one(sums, "sbom", folder, "SBOM (arglines-VERSION.cdx.json) to attach: make the set with tools/release")
    return found.name, found.version, releaseset.provenance(folder, sums), folder / sbom.name


def logged(failing: str, argv: list[str]) -> bytes:
    """ARGV's output; where it fails, what it said, and FAILING."""
    try:
        return command(argv[0], argv)
    except CommandFailed as failed:
        sys.stderr.write(failed.output.decode(errors="replace"))
        raise Failure(failing) from None


def signing(what: str, argv: list[str]) -> None:
    """cosign ARGV, its input the user's, where it asks for a key's
    password; what it says shown only where it fails."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.stderr.write(done.stdout.decode(errors="replace"))
        raise Failure(f"{what} failed")


def published(ask: Asked, archive: str, version: str, provenance: Path, sbom: Path, work: Path) -> None:
    index_json = logged(f"skopeo cannot read {archive}",
                        ["skopeo", "inspect", "--raw", f"oci-archive:{ask.folder}/{archive}"])
    index = "sha256:" + hashlib.sha256(index_json).hexdigest()
    platforms = [manifest["digest"] for manifest in json.loads(index_json)["manifests"]]
    # What is attached: the provenance's predicate, and each platform's
    # part of the SBOM, a CycloneDX document of its own.
    predicate = json.loads(provenance.read_text())["predicate"]
    (work / "provenance.json").write_text(json.dumps(predicate, indent=2, ensure_ascii=False) + "\n")
    for digest in platforms:
        (work / f"{digest.removeprefix('sha256:')}.cdx.json").write_text(
            platform_part(digest, sbom))
    there = subprocess.run(["skopeo", "inspect", *ask.tls(), "--raw", f"docker://{ask.repository}:{version}"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if there.returncode == 0:
        found = "sha256:" + hashlib.sha256(there.stdout).hexdigest()
        if found != index:
            raise Failure(f"{ask.repository}:{version} is another image already ({found}), and stays so")
    elif b"manifest unknown" not in there.stdout + there.stderr:
        sys.stderr.write((there.stdout + there.stderr).decode(errors="replace"))
        raise Failure(f"cannot ask {ask.repository} for {version}")

    print(f"publish-image: {archive} ({index}) to {ask.repository}:{version}", flush=True)
    logged("skopeo copy", ["skopeo", "copy", "--quiet", *ask.tls("dest-tls"), "--all", "--preserve-digests",
                           f"oci-archive:{ask.folder}/{archive}", f"docker://{ask.repository}:{version}"])
    for key in ask.keys:
        print(f"publish-image: signing the index and each manifest with {key}", flush=True)
        signing(f"cosign sign --key {key}", ["cosign", "sign", "--yes", "--recursive", "--key", key, *ask.cosign_options(),
                                             f"{ask.repository}@{index}"])
        print(f"publish-image: attaching the provenance and the SBOM with {key}", flush=True)
        for digest in [index, *platforms]:
            attached = [("slsaprovenance1", work / "provenance.json")]
            if digest != index:
                attached.append(("cyclonedx", work / f"{digest.removeprefix('sha256:')}.cdx.json"))
            for kind, file in attached:
                signing(f"cosign attest --key {key} --type {kind} {ask.repository}@{digest}",
                        ["cosign", "attest", "--yes", "--key", key, *ask.cosign_options(), "--type", kind,
                         "--predicate", str(file), f"{ask.repository}@{digest}"])
    tags = json.loads(logged(f"skopeo cannot list {ask.repository}'s tags", ["skopeo", "list-tags", *ask.tls(), f"docker://{ask.repository}"]))["Tags"]
    versions = sorted((tag for tag in tags if re.fullmatch(r"[0-9]+(\.[0-9]+)*", tag)), key=releaseset.version_key)
    newest = versions[-1] if versions else ""
    if newest == version:
        logged("skopeo copy to latest", ["skopeo", "copy", "--quiet", *ask.tls("src-tls"), *ask.tls("dest-tls"), "--all",
                                         "--preserve-digests", f"docker://{ask.repository}@{index}",
                                         f"docker://{ask.repository}:latest"])
        print(f"publish-image: {ask.repository}:latest is {version}")
    else:
        print(f"publish-image: {ask.repository}:latest stays at {newest}, which is newer")


def main(argv: list[str] | None = None) -> int:
    try:
        ask = asked(sys.argv[1:] if argv is None else argv)
        archive, version, provenance, sbom = archive_checked(ask.folder)
        with tempfile.TemporaryDirectory() as work:
            published(ask, archive, version, provenance, sbom, Path(work))
    except Failure as failure:
        print(f"publish-image: {failure.args[0]}", file=sys.stderr)
        return failure.status
    return 0
