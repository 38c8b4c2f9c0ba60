"""The package formats, a module each: how its packages are built in the
release (built), how each of its files is described in the SBOM
(described), and, where it has a repository of its own, how a state of
it is made and checked (repository.py tells that interface).  A new
format is a module and a line here, and a step in release.py."""
from types import ModuleType

from . import apt, image, pacman, rpm, static

# In the order that the SBOM asks them to describe a file.
ALL: tuple[ModuleType, ...] = (apt, rpm, pacman, static, image)
# Those with a repository of their own, by the folder a state serves it as.
REPOSITORIES: dict[str, ModuleType] = {module.FOLDER: module for module in (apt, rpm, pacman)}
