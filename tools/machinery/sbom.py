"""The CycloneDX 1.6 SBOM of a release set, in JSON, on standard output.

    tools/sbom --version VERSION --time EPOCH --commit COMMIT [--url URL]
               --installed FILE --distro DISTRO --carried DIR SET

Every artifact in SET is a component with its SHA-256 and a package URL:
the source tarball, the source packages, each .deb, .rpm and static
tarball, and the container image with each platform's manifest.  What a
static program carries inside (its C library, and GCC's runtime where the
linker took any of it) is a component of its tarball and of its image
platform: the Debian package and version that the build installed, from
DIR/DEBARCH (the packages that owned what the linker took, a line each,
as NAME:ARCH) and FILE (dpkg-genbuildinfo's "NAME (= VERSION)" lines, as
the build record names them), of Debian's release DISTRO (debian-12, say).  A .deb's and an .rpm's program carries no
library: what each depends on is a component of scope "required".  The same SET
and inputs give the same bytes.  Each format's module describes its own
files (formats.py); what they share is cyclonedx.py.
"""
import argparse
import json
import os
import re
import sys
import uuid
from datetime import datetime, timezone

from . import formats, releaseset, static, targets
from .building import description, homepage
from .cyclonedx import Bom, Component, file_component, generic
from .run import Failure, command


def fail(message):
    sys.exit(f"sbom: {message}")


# The synopsis above, its forms on one line.
USAGE = "usage: " + " | ".join(" ".join(form.split())
                               for form in re.split(r"\n(?=    tools/sbom )", __doc__.split("\n\n")[1]))


def arguments():
    parser = argparse.ArgumentParser(prog="tools/sbom", add_help=False)
    for option in ("--version", "--time", "--commit", "--installed", "--distro", "--carried"):
        parser.add_argument(option, required=True)
    parser.add_argument("--url", default="")
    parser.add_argument("set")
    given, unknown = parser.parse_known_args()
    if unknown:
        fail(f"no option {unknown[0]}; {USAGE}")
    return given


# The installed packages by name, as the build record names them.
def installed(path):
    with open(path) as f:
        versions = dict(pin.split("=", 1) for pin in releaseset.pinned(f.read()))
    if "base-files" not in versions:
        fail(f"{path} names no base-files: it is not the build's list of packages")
    return versions


# A Debian package that the build installed, as a scanner matches it
# against Debian's advisories: by name, version, architecture and release,
# and the source package it was built from.
def debian_library(owner, package, versions, distro):
    name, _, arch = package.partition(":")
    if name not in versions:
        fail(f"{name}, which the linker took from, is not among the build record's packages")
    source = command(f"asking dpkg of {package}", ["dpkg-query", "-W", "-f", "${source:Package}", package]).decode().strip()
    purl = f"pkg:deb/debian/{name}@{versions[name]}?arch={arch or 'all'}&distro={distro}"
    if source and source != name:
        purl += f"&upstream={source}"
    return {"type": "library", "bom-ref": f"{owner}#{name}", "name": name, "version": versions[name],
            "purl": purl}


def components(given: argparse.Namespace, bom: Bom, versions: dict[str, str], distro: str) -> list[Component]:
    version, url = bom.version, bom.url
    bom.targets = targets.read()
    owners = {deb: f"{top}.tar.gz" for deb, top in static.tops(bom.targets, version).items()}
    for deb in sorted(os.listdir(given.carried)):
        with open(os.path.join(given.carried, deb)) as f:
            bom.carried[deb] = [debian_library(owners[deb], p, versions, distro) for p in sorted(set(f.read().split()))]
    listed = []
    for name in sorted(os.listdir(given.set)):
        path = os.path.join(given.set, name)
        found = releaseset.entry(name) or releaseset.Entry(name, "")
        described = next((c for module in formats.ALL if (c := module.described(bom, found, path)) is not None), None)
        if described is not None:
            listed.append(described)
        elif found.kind == "source":
            listed.append(file_component(name, path, generic(version, url, name), "file", version))
        else:
            fail(f"{name} is no artifact that the SBOM knows")
    return listed


def main() -> int:
    given = arguments()
    versions = installed(given.installed)
    bom = Bom(given.version, given.url.rstrip("/"))
    try:
        listed = components(given, bom, versions, given.distro)
    except Failure as failure:
        fail(failure.args[0])
    time = datetime.fromtimestamp(int(given.time), timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    digests = "".join(c["hashes"][0]["content"] for c in listed if "hashes" in c)
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": uuid.uuid5(uuid.NAMESPACE_URL, f"{homepage()}{given.version}/{digests}").urn,
        "version": 1,
        "metadata": {
            "timestamp": time,
            "tools": {"components": [{"type": "application", "name": "tools/sbom", "version": given.version}]},
            "component": {
                "type": "application", "bom-ref": "arglines", "name": "arglines", "version": given.version,
                "description": description(),
                "licenses": [{"license": {"id": "MIT"}}],
                "purl": f"pkg:generic/arglines@{given.version}",
                "externalReferences": [{"type": "website", "url": homepage()}],
                "properties": [{"name": "vcs:commit", "value": given.commit}],
            },
        },
        "components": listed + [bom.externals[ref] for ref in sorted(bom.externals)],
        "dependencies": [{"ref": "arglines", "dependsOn": [c["bom-ref"] for c in listed]}] +
                        [{"ref": ref, "dependsOn": bom.depends_on[ref]} for ref in sorted(bom.depends_on)],
    }
    json.dump(document, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0
