"""What the SBOM's descriptions of a set's files share, each format's
among them (CycloneDX 1.6, in JSON): a file's component, by its SHA-256
and package URL; and the document's gathering of what a package depends
on that the system provides, and of what a component carries inside.
And the part of a set's SBOM that describes one platform of its image."""
import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

from .files import sha256
from .run import Failure
from .targets import Row

Component = dict[str, Any]


@dataclass
class Bom:
    """The set's version and URL, what each static program carries inside
    (its libraries' components, by Debian's name of its architecture),
    the architectures (tools/targets.tsv's rows), where each format finds
    its own names of them; and what the descriptions gather as they go."""
    version: str
    url: str
    carried: dict[str, list[Component]] = field(default_factory=dict)
    targets: list[Row] = field(default_factory=list)
    # What a package depends on, provided by the system it is
    # installed on rather than carried: a component required at run time,
    # once for all the packages that depend on it.
    externals: dict[str, Component] = field(default_factory=dict)
    depends_on: dict[str, list[str]] = field(default_factory=dict)

    def external(self, owner: str, component: Component) -> None:
        """OWNER depends on COMPONENT, which the system provides."""
        self.externals.setdefault(component["bom-ref"], component)
        self.depends_on.setdefault(owner, []).append(component["bom-ref"])

    def carrying(self, component: Component, libraries: list[Component]) -> Component:
        """COMPONENT, with LIBRARIES inside: nested, and depended on."""
        component["components"] = libraries
        self.depends_on[component["bom-ref"]] = [library["bom-ref"] for library in libraries]
        return component


def file_component(name: str, path: str, purl: str | Callable[[str], str], kind: str = "file",
                   version: str | None = None, package: str = "arglines") -> Component:
    """A file of the set: its name is its bom-ref.  PURL is the package
    URL, or makes it of the file's digest."""
    digest = sha256(Path(path))
    component: Component = {"type": kind, "bom-ref": name, "name": package}
    if version:
        component["version"] = version
    component["hashes"] = [{"alg": "SHA-256", "content": digest}]
    component["purl"] = purl(digest) if callable(purl) else purl
    return component


def generic(version: str, url: str, name: str) -> Callable[[str], str]:
    """The package URL of a file of ours that no package manager installs."""
    def purl(digest: str) -> str:
        return f"pkg:generic/arglines@{version}?checksum=sha256:{digest}" + \
            (f"&download_url={url}/{version}/{name}" if url else "")
    return purl


def platform_part(digest: str, path: Path) -> str:
    """The set's SBOM at PATH, of the image platform whose manifest is
    DIGEST (sha256:...) alone, as a document of its own: that platform,
    and what its program carries; what tools/publish-image attaches to
    that manifest."""
    bom = json.loads(path.read_text())
    found = [platform for image in bom["components"] if image.get("purl", "").startswith("pkg:oci/")
             for platform in image.get("components", []) if platform["hashes"][0]["content"] == digest.removeprefix("sha256:")]
    if not found:
        raise Failure(f"{path.name} names no platform {digest} of the image")
    platform = dict(found[0])
    carried = platform.pop("components", [])
    return json.dumps({"bomFormat": bom["bomFormat"], "specVersion": bom["specVersion"], "version": 1,
                       "metadata": {"timestamp": bom["metadata"]["timestamp"], "component": platform},
                       "components": carried}, indent=2, ensure_ascii=False) + "\n"
