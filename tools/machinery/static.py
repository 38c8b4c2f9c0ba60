"""The static tarballs: the host's built from the musl build, and each
other architecture's from tools/cross, named in the set by the target
triple that binary installers look for (built); and described in the
SBOM, with what each program carries inside."""
import os
import subprocess
import tempfile
from pathlib import Path

from .building import Run, logged, output, pack
from .cyclonedx import Bom, Component, file_component, generic
from .releaseset import Entry
from .run import Failure


def built(run: Run, musl: Path, log: Path) -> None:
    """The host's static tarball, from the musl build configured in MUSL,
    whose configure told the version, the architecture and the time."""
    # The tarball's package note, as tools/cross gives the others theirs,
    # and the link map that tells what the program carries inside.
    logged(log, "configure musl's package note", [
        "cmake", "-B", str(musl), f"-DARGLINES_PACKAGE_NOTE={output(['tools/cross', 'note', run.version, run.arch])}",
        f"-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map={run.work}/arglines.map"])
    logged(log, "build musl", ["cmake", "--build", str(musl)])
    (run.work / "carried").mkdir()
    (run.work / "carried" / run.arch).write_text(output(["tools/cross", "carried", f"{run.work}/arglines.map"]))
    logged(log, "cpack -G TGZ", ["cpack", "-G", "TGZ"], cwd=musl)
    repack(run, musl / f"arglines-{run.version}-Linux-{run.arch}.tar.gz", run.arch)


def top(version: str, asset: str) -> str:
    """The folder inside the static tarball of ASSET, a target triple (its
    name in the set, with .tar.gz), as binary installers look for it."""
    return f"arglines-{version}-{asset}"


def repack(run: Run, tarball: Path, deb: str) -> None:
    """The static tarball TARBALL, of Debian's architecture DEB, packed as
    pack() does and named in the set as binary installers look for it."""
    folder = Path(tempfile.mkdtemp(prefix="repack.", dir=run.work))
    subprocess.run(["tar", "-xzmf", str(tarball), "-C", str(folder)], check=True)
    name = top(run.version, run.asset[deb])
    pack(run, folder, sorted(os.listdir(folder))[0], name, run.work / "set" / f"{name}.tar.gz")


# ---- in the SBOM ----
def described(bom: Bom, found: Entry, path: str) -> Component | None:
    """A static tarball's component, with what its program carries inside;
    None for a file of another format."""
    if found.kind != "static" or found.version != bom.version or found.arch not in bom.static:
        return None
    if bom.static[found.arch] not in bom.carried:
        raise Failure(f"nothing says what the program of {found.name} carries")
    component = file_component(found.name, path, generic(bom.version, bom.url, found.name), "application", bom.version)
    return bom.carrying(component, bom.carried[bom.static[found.arch]])
