# Thin wrapper around CMake. `make` builds build/qtinit; `make test` builds a
# sanitized tree in build/test and runs every test; `make demo` runs the
# utility on a fresh sample installation directory.
BUILD ?= build
TEST_BUILD ?= $(BUILD)/test
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The build's own makes (CMake's) say nothing of the directories they enter.
MAKEFLAGS += --no-print-directory
# apt-get's and dpkg's output when packages are installed (see .ci/packages.sh).
export PACKAGES_LOG = $(BUILD)/packages.log

.PHONY: all build test demo install clean bench package crash-long

all: build

# The release build a user or packager makes: no -Werror, the DOS program
# where the compiler can make 16-bit code.
build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(BUILD) -j $(JOBS)

# The Debian packages of .ci/packages that are missing are installed first
# (as root, where apt-get is) or named; after the tests, one line per skip.
# The test build is a developer's build: warnings are errors.
test:
	sh .ci/packages.sh "make test" -f .ci/packages
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQTINIT_SANITIZE=ON \
	  -DQTINIT_WERROR=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	rm -f $(TEST_BUILD)/results.xml
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS) \
	  --output-junit results.xml; status=$$?; \
	  sh tests/skipped.sh $(TEST_BUILD)/results.xml; exit $$status

# The power-cut suite's long sweep (root, /dev/loop-control, /dev/fuse): to
# the cut after every write that `make test` makes, states in which only
# some writes of a flush epoch reached the device (a volatile cache that
# reorders). QTINIT_CRASH_SEED picks them.
crash-long:
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQTINIT_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	QTINIT_CRASH_LONG=1 ctest --test-dir $(TEST_BUILD) --output-on-failure -R '^crash_test$$' \
	  --timeout 36000

demo: build
	sh tests/demo.sh $(BUILD)/qtinit $(BUILD)/demo

# Times qtinit /S against rsync and cp+rm doing the same job (not part of
# `make test`); BENCH_FLAGS=--quick for a short trial run.
bench: build
	python3 bench/bench.py $(BUILD)/qtinit --dir $(BUILD)/bench $(BENCH_FLAGS)

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package of the release tree: $(BUILD)/qtinit_VERSION_ARCH.deb.
# CPack needs dpkg-shlibdeps (dpkg-dev) and file: installed first as root
# where apt-get is, else named, and nothing is built.
package:
	sh .ci/packages.sh -r "make package" dpkg-dev file
	$(MAKE) build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
