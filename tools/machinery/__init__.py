"""The release machinery's rules, each written once, under the tools that
people run (tools/release, tools/publish, ...), each a launcher over a
module's main:

- a release set: what each of its files is (releaseset.py), its keys
  (keys.py, gpg.py);
- the package formats (formats.py): each one's module builds its
  packages and what goes beside them, describes them in the SBOM and
  keeps its repository (apt.py,
  rpm.py, pacman.py, static.py, image.py), sharing building.py,
  cyclonedx.py and repository.py;
- the steps: release.py, cross.py and targets.py (the architectures),
  sbom.py, publish.py, bump.py, attest.py, publish_image.py, rebuild.py
  and debian.py (a fresh Debian);
- how a command is run and its failure named (run.py), options read
  (options.py), files copied and checked (files.py).
"""
