# CI's gates: a target each, after the colon the gates it needs, which must
# have passed before it starts.  .ci/run runs them with make -j; each
# gate's recipe is .ci/gate, which runs .ci/gates/NAME with a log of its
# own.  What each proves: docs/ci.md.
#
# What gates share: apt's lock on the host, which install alone takes; the
# newcomer's Debian, which rebuild alone changes; and the HTTP server,
# started by .ci/run, which serves the published folders that repositories
# points it at, and no other gate uses.

# The gates on the longest chains, and the longest alone, come first.  In
# a whole run, the others wait until the heads of those chains have passed
# (make starts the gates that wait for a job in the order they became
# ready, and would put a chain's next gate behind them all), and then run
# at a lower priority (nice 10), taking what the chains leave of the cores.
urgent := install release later-releases repositories newcomer rebuild \
	newcomer-trixie preset-default cross-suite sbuild
gate = @.ci/gate $@ $(if $(filter $@,$(urgent)),0,10)

install: ; $(gate)
release: install ; $(gate)
newcomer: install ; $(gate)
newcomer-trixie: install ; $(gate)
later-releases: release ; $(gate)
release-steps: release ; $(gate)
repositories: later-releases ; $(gate)
rebuild: release newcomer ; $(gate)
preset-default: install ; $(gate)
cross-suite: release preset-default ; $(gate)
preset-musl: install ; $(gate)
preset-dynamic: install ; $(gate)
preset-clang: install ; $(gate)
preset-asan: install ; $(gate)
timing: preset-default preset-musl ; $(gate)
clang-tidy: preset-default ; $(gate)
source-tarball: release ; $(gate)
debs: release ; $(gate)
rpms: release ; $(gate)
sbuild: release ; $(gate)
revisions: release ; $(gate)
piuparts: later-releases ; $(gate)
image: release preset-default ; $(gate)
uscan: release ; $(gate)
in-step: install ; $(gate)
shipped: release ; $(gate)
package-notes: release ; $(gate)
sbom: release ; $(gate)
suite-shipped: release preset-default preset-musl ; $(gate)
bench: preset-default preset-musl ; $(gate)
cppcheck: preset-default ; $(gate)
iwyu: preset-default ; $(gate)
valgrind: preset-dynamic ; $(gate)
install-rules: preset-default ; $(gate)
flags: install ; $(gate)
manual: install ; $(gate)
docs: ; $(gate)

gates := $(shell sed -n 's/^\([a-z][a-z0-9-]*\):.*; \$$(gate)$$/\1/p' $(firstword $(MAKEFILE_LIST)))
ifeq ($(MAKECMDGOALS),)
$(filter-out $(urgent),$(gates)): | release newcomer
endif
all: $(gates)
.PHONY: all $(gates)
.DEFAULT_GOAL := all
