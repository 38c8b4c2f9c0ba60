"""The container image: one index of every platform that has a static
build and an OCI name, as an OCI layout in a tar archive, built; and
described in the SBOM."""
import json
import shutil
import subprocess
import tarfile
from datetime import datetime, timezone
from typing import Any

from . import static, targets
from .building import Run, description, homepage, logged, output, say
from .cyclonedx import Bom, Component, file_component
from .files import cp
from .releaseset import Entry
from .run import Failure


def built(run: Run) -> None:
    """The container image, for each platform that tools/targets.tsv names
    and the set has a static tarball of: packaging/container/Containerfile
    built by buildah around that tarball's program, at the release's time
    and with nothing of the builder's, and one index of them all, as an
    OCI layout in a tarball (the oci-archive that skopeo and podman read)."""
    say("release: the container image, of every platform with a static tarball")
    containers = run.work / "containers"
    buildah = ["buildah", "--root", f"{containers}/root", "--runroot", f"{containers}/run", "--storage-driver", "vfs"]
    created = datetime.fromtimestamp(run.epoch, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    if not run.commit:
        raise Failure("the source names no commit")
    annotations = []
    for annotation in ["title=arglines", f"description={description()}", f"version={run.version}",
                       f"revision={run.commit}", f"source={homepage()}", "licenses=MIT", f"created={created}"]:
        annotations += ["--annotation", f"org.opencontainers.image.{annotation}"]
    log = run.work / "image.log"
    logged(log, "buildah manifest create", [*buildah, "manifest", "create", "arglines"])
    tops = static.tops(run.targets, run.version)
    for row in targets.platforms(run.targets):
        deb, platform = row["deb"], f"linux/{row['platform']}"
        inside = tops[deb]
        tarball = run.work / "set" / f"{inside}.tar.gz"
        if not tarball.is_file():
            continue
        folder = containers / deb
        folder.mkdir(parents=True)
        subprocess.run(["tar", "-xzf", str(tarball), "-C", str(folder), "--strip-components=2", f"{inside}/bin/arglines"],
                       check=True)
        cp("LICENSE", folder)
        name = f"localhost/arglines-{deb}"
        logged(log, f"buildah build --platform {platform}", [
            *buildah, "build", "--quiet", "--platform", platform, "--timestamp", str(run.epoch), "--omit-history",
            "--identity-label=false", *annotations, "--tag", name, "--file", "packaging/container/Containerfile", str(folder)])
        built = output([*buildah, "inspect", "--type", "image", "--format",
                        "{{.OCIv1.OS}}/{{.OCIv1.Architecture}}/{{.OCIv1.Variant}}", name]).strip()
        if built.removesuffix("/") != platform:
            # buildah 1.28 writes arm/v5 as arm/v7: the platform is set
            # again, and the image committed anew, its layer squashed back
            # to one.
            with open(log, "a") as errors:
                container = subprocess.run([*buildah, "from", "--quiet", "--pull=never", name], stdout=subprocess.PIPE,
                                           stderr=errors, text=True).stdout.strip()
            parts = platform.split("/") + [""]
            logged(log, f"buildah config {platform}", [*buildah, "config", *annotations, "--os", "linux", "--arch", parts[1],
                                                       "--variant", parts[2], container])
            logged(log, f"buildah commit {platform}", [*buildah, "commit", "--quiet", "--squash", "--timestamp", str(run.epoch),
                                                       "--omit-history", "--identity-label=false", "--rm", container, name])
        logged(log, f"buildah manifest add {platform}", [*buildah, "manifest", "add", "arglines", name])
    logged(log, "buildah manifest push", [*buildah, "manifest", "push", "--quiet", "--all", "--format", "oci", "arglines",
                                          f"oci:{containers}/layout:{run.version}"])
    subprocess.run(["tar", "--sort=name", "--owner=root:0", "--group=root:0", f"--mtime=@{run.epoch}", "--mode=go-w,a+r",
                    "--format=ustar", "-C", f"{containers}/layout", "-cf", str(run.work / "set" / f"arglines-{run.version}.oci.tar"),
                    "oci-layout", "index.json", "blobs"], check=True)
    # Its files belong to the ids of buildah's user namespace, where it
    # runs rootless: buildah removes them.
    subprocess.run([*buildah, "rmi", "--all", "--force"], stdout=subprocess.DEVNULL)
    shutil.rmtree(containers)


def beside(run: Run, names: list[str]) -> None:
    """Nothing: SHA256SUMS lists the image, and tools/publish-image signs
    it in the registry it pushes it to."""


# ---- in the SBOM ----
def described(bom: Bom, found: Entry, path: str) -> Component | None:
    """The image's component, with each platform's manifest inside it and
    what that platform's program carries; None for a file of another
    format."""
    if found.kind != "image":
        return None
    with tarfile.open(path) as archive:
        def blob(digest: str) -> Any:
            member = archive.extractfile("blobs/sha256/" + digest.split(":")[1])
            assert member
            return json.load(member)
        member = archive.extractfile("index.json")
        assert member
        index_digest = json.load(member)["manifests"][0]["digest"]
        index = blob(index_digest)
    component = file_component(found.name, path, f"pkg:oci/arglines@{index_digest}?tag={bom.version}", "container",
                               bom.version)
    component["components"] = []
    platforms = {f"linux/{row['platform']}": row["deb"] for row in targets.platforms(bom.targets)}
    for manifest in index["manifests"]:
        platform = manifest["platform"]
        oci = "linux/" + platform["architecture"] + ("/" + platform["variant"] if "variant" in platform else "")
        deb = platforms.get(oci)
        if deb is None:
            raise Failure(f"the image's platform {oci} is none of tools/targets.tsv's")
        ref = f"{found.name}#{oci}"
        component["components"].append(bom.carrying({
            "type": "container", "bom-ref": ref, "name": "arglines", "version": bom.version,
            "hashes": [{"alg": "SHA-256", "content": manifest["digest"].split(":")[1]}],
            "purl": f"pkg:oci/arglines@{manifest['digest']}?arch={platform['architecture']}",
        }, [dict(c, **{"bom-ref": f"{ref}#{c['name']}"}) for c in bom.carried.get(deb, [])]))
        bom.depends_on.setdefault(found.name, []).append(ref)
    return component
