"""The package formats, a module each: how its packages are built in the
release (built), what goes beside them in the set (beside), how each of
its files is described in the SBOM (described), and, where it has a
repository of its own, how a state of it is made and checked
(repository.py tells that interface).  A new format is a module, its
lines here, and its files' kinds in releaseset.KINDS."""
from types import ModuleType

from . import apt, image, pacman, rpm, static

# Each describes its own files alone, so that their order is not the SBOM's.
ALL: tuple[ModuleType, ...] = (static, apt, rpm, pacman, image)
# The release builds the host's static tarball first, as its build tells
# the version; then these, from the source, before every other
# architecture's builds start from their source packages; then these, of
# every architecture's static tarball.
FROM_SOURCE: tuple[ModuleType, ...] = (apt, rpm)
FROM_STATIC: tuple[ModuleType, ...] = (pacman, image)
# Those with a repository of their own, by the folder a state serves it as.
REPOSITORIES: dict[str, ModuleType] = {module.FOLDER: module for module in (apt, rpm, pacman)}
