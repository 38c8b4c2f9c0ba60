# CI's gates: a target each, after the colon the gates it needs, which must
# have passed before it starts.  .ci/run runs them with make -j; each
# gate's recipe is .ci/gate, which runs .ci/gates/NAME with a log of its
# own.  What each proves: docs/ci.md.
#
# GATE.leaves names what GATE leaves for the gates after it: paths in its
# own folder, or a preset's build, out/PRESET, in the tree, where
# CMakePresets.json puts it.  .ci/gate fails a gate that passed without
# leaving them.  A gate reads another's only through from (.ci/gates/
# common.sh), which refuses what that gate does not declare it leaves, or
# a gate this one does not need.
#
# What gates share: apt's lock on the host, which install-needs alone takes; and
# the HTTP server that .ci/run starts, serving CI_SERVED at the URL the
# sets are released for: release links the rest of its published folder
# there, and apt-repository alone points its deb/ at one state after
# another, rpm-repository its rpm/ and pacman-repository its pacman/.

# The gates on the longest chains, and the longest alone, come first.  In
# a whole run, the others wait until the heads of those chains, release
# and key-rotation, have passed (make starts the gates that wait for a
# job in the order they became ready, and would put a chain's next gate
# behind them all), and then run at a lower priority (nice 10), taking
# what the chains leave of the cores; .ci/run gives make twice as many
# jobs as cores, and two more, so that a chain's gate that becomes ready
# after them, as the rebuild does, finds one free.
urgent := install-needs machinery readme-test release key-rotation debian-roots apt-repository rebuild-root set-kinds rebuild newcomer \
	newcomer-trixie preset-default cross-suite sbuild publish-faults image clang-tidy
gate = @.ci/gate $@ $(if $(filter $@,$(urgent)),0,10)

install-needs: ; $(gate)
machinery: install-needs ; $(gate)
readme-test: install-needs ; $(gate)
release: install-needs machinery ; $(gate)
release.leaves := set served gnupg one key.gpg
newcomer: install-needs ; $(gate)
newcomer-trixie: install-needs ; $(gate)
key-rotation: release ; $(gate)
key-rotation.leaves := n1 n2 s1 s2
publish-rules: key-rotation ; $(gate)
debian-roots: install-needs ; $(gate)
# Each of its systems is for the one gate that takes it.
debian-roots.leaves := apt live pacman verify piuparts sbuild
apt-repository: key-rotation debian-roots ; $(gate)
rebuild-root: install-needs ; $(gate)
# Its system is rebuild's, which builds in it.
rebuild-root.leaves := debian
set-kinds: release ; $(gate)
# What it leaves, the rebuild rebuilds.
set-kinds.leaves := unsigned signed
rebuild: release rebuild-root set-kinds ; $(gate)
releasing-doc: release ; $(gate)
rpm-repository: key-rotation ; $(gate)
binary-installers: release ; $(gate)
pacman-repository: key-rotation debian-roots ; $(gate)
live-publish: key-rotation debian-roots ; $(gate)
publish-faults: key-rotation ; $(gate)
preset-default: install-needs ; $(gate)
preset-default.leaves := out/default
cross-suite: release preset-default ; $(gate)
preset-musl: install-needs ; $(gate)
preset-musl.leaves := out/musl
preset-dynamic: install-needs ; $(gate)
preset-dynamic.leaves := out/dynamic
preset-clang: install-needs ; $(gate)
preset-asan: install-needs ; $(gate)
timing: preset-default preset-musl ; $(gate)
clang-tidy: install-needs ; $(gate)
source-tarball: release ; $(gate)
debs: release ; $(gate)
rpms: release ; $(gate)
sbuild: release debian-roots ; $(gate)
revisions: release ; $(gate)
piuparts: key-rotation debian-roots ; $(gate)
image: release preset-default debian-roots ; $(gate)
uscan: release ; $(gate)
in-step: install-needs ; $(gate)
shipped: release ; $(gate)
package-notes: release ; $(gate)
sbom: release ; $(gate)
suite-shipped: release preset-default preset-musl ; $(gate)
bench: preset-default preset-musl ; $(gate)
cppcheck: install-needs ; $(gate)
iwyu: install-needs ; $(gate)
valgrind: preset-dynamic ; $(gate)
cmake-install: preset-default ; $(gate)
flags: install-needs ; $(gate)
manual: install-needs ; $(gate)
shellcheck: install-needs ; $(gate)
docs: ; $(gate)

gates := $(shell sed -n 's/^\([a-z][a-z0-9-]*\):.*; \$$(gate)$$/\1/p' $(firstword $(MAKEFILE_LIST)))
ifeq ($(MAKECMDGOALS),)
$(filter-out $(urgent),$(gates)): | release key-rotation
endif
all: $(gates)
.PHONY: all $(gates)
.DEFAULT_GOAL := all
