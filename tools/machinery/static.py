"""The static tarballs: the host's built from the musl build, and each
other architecture's from tools/cross, named in the set by the target
triple that binary installers look for (built), each with its SHA-256
beside it (beside); and described in the SBOM, with what each program
carries inside."""
import os
import subprocess
import tempfile
from pathlib import Path

from .building import Run, logged, output, pack
from .cyclonedx import Bom, Component, file_component, generic
from .files import sha256
from .releaseset import Entry, named, sums_text
from .run import Failure
from .targets import Row, has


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
    repack(run, musl / f"arglines-{run.version}-Linux-{run.arch}.tar.gz")


def top(version: str, asset: str) -> str:
    """The folder inside the static tarball of ASSET, a target triple (its
    name in the set, with .tar.gz), as binary installers look for it."""
    return f"arglines-{version}-{asset}"


def tops(rows: list[Row], version: str) -> dict[str, str]:
    """The folder inside each static tarball of VERSION, by Debian's name
    of its architecture, of ROWS (tools/targets.tsv's) that have one."""
    return {row["deb"]: top(version, row["asset"]) for row in rows if has(row["static"])}


def repack(run: Run, tarball: Path) -> None:
    """The static tarball TARBALL, as CPack names it (its architecture by
    Debian's name, after -Linux-), packed as pack() does and named in the
    set as binary installers look for it."""
    deb = tarball.name.removesuffix(".tar.gz").split("-Linux-")[-1]
    folder = Path(tempfile.mkdtemp(prefix="repack.", dir=run.work))
    subprocess.run(["tar", "-xzmf", str(tarball), "-C", str(folder)], check=True)
    name = tops(run.targets, run.version)[deb]
    pack(run, folder, sorted(os.listdir(folder))[0], name, run.work / "set" / f"{name}.tar.gz")


def beside(run: Run, names: list[str]) -> None:
    """Each static tarball's SHA-256 in a file of its own, where installers
    that read no SHA256SUMS look."""
    for tarball in named(names, "static"):
        (run.work / "beside" / f"{tarball.name}.sha256").write_text(
            sums_text({tarball.name: sha256(run.work / "set" / tarball.name)}))


# ---- in the SBOM ----
def described(bom: Bom, found: Entry, path: str) -> Component | None:
    """A static tarball's component, with what its program carries inside;
    None for a file of another format."""
    deb = {f"{name}.tar.gz": deb for deb, name in tops(bom.targets, bom.version).items()}.get(found.name)
    if found.kind != "static" or deb is None:
        return None
    if deb not in bom.carried:
        raise Failure(f"nothing says what the program of {found.name} carries")
    component = file_component(found.name, path, generic(bom.version, bom.url, found.name), "application", bom.version)
    return bom.carrying(component, bom.carried[deb])
