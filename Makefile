# Set-up, build, run and test. Every target installs the Debian packages it needs when run as root.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
# Tests at once: twice the cores, since most tests spend their time waiting (for a simulated card, a disk,
# a child program) rather than computing.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
ARGS  ?=

PACKAGES       := cmake ninja-build g++ libgtest-dev libgmock-dev tmux fitsverify python3-astropy clang-format ccache \
                  pkg-config libcfitsio-dev libpng-dev libplplot-dev plplot-driver-cairo nlohmann-json3-dev \
                  libboost-dev chromium chromium-driver python3-selenium python3-prometheus-client
BENCH_PACKAGES := libbenchmark-dev libcfitsio-dev hyperfine time
FUZZ_PACKAGES  := clang libclang-rt-14-dev
THREAD_SAFETY_PACKAGES := clang libbenchmark-dev

# Every build folder comes from a preset of CMakePresets.json (normal: build, asan: build-asan, tsan, bench,
# fuzz, thread-safety, windows: build-<preset>). Each target configures its folder with `cmake --preset`
# every time, so a changed preset or an option given in CMAKE_OPTIONS (make test
# CMAKE_OPTIONS="-DZFG_CARD_LIBRARY=...") always takes effect; options given once stay in the folder's
# cache, as with any CMake build.
CMAKE_OPTIONS ?=

# ccache (used when installed, see CMakeLists.txt): paths under this tree are hashed relative to it and the
# build folder's own path is left out, so every clone and worktree of the project shares one cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
define configure
	@cmake --preset $(1) $(CMAKE_OPTIONS) >/dev/null
endef

# The normal build (preset normal), also the first pass of `make test`: optimised as in Release (-O3, so
# warnings that only -O3 finds break it as they would break a packager's build), with debug information
# and assertions kept.

.PHONY: all deps build run test check test-normal test-asan test-tsan test-thread-safety bench fuzz soak clean format \
        format-check

all: build

# Installs the missing packages of $(1); without root it prints the command and stops.
define install
	@missing=""; for p in $(1); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing packages. Run as root: apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install,$(PACKAGES))

build: deps
	$(call configure,normal)
	ninja -C build -j $(JOBS)

# Runs the grabber on simulated cards in the current folder: PCIDASK_SIM as set, else empty (the simulator's
# defaults, one card). Real cards: run ./build/ZarnoFrameGrabber without PCIDASK_SIM. Builds zfg-verify too,
# to check the run's folder afterwards (./build/zfg-verify ZarnoFrameGrabber).
run: deps
	$(call configure,normal)
	ninja -C build -j $(JOBS) ZarnoFrameGrabber zfg-verify
	PCIDASK_SIM="$${PCIDASK_SIM-}" ./build/ZarnoFrameGrabber $(ARGS)

# The sanitizer options and the TSan build's label filter live in the test presets. Each pass prints its
# wall time.
test:
	@total=$$(date +%s); \
	for pass in format-check test-thread-safety test-normal test-asan test-tsan test-windows; do \
	  start=$$(date +%s); \
	  $(MAKE) --no-print-directory $$pass || exit 1; \
	  echo "== $$pass: $$(( $$(date +%s) - start )) s"; \
	done; \
	echo "All test builds passed in $$(( $$(date +%s) - total )) s."

# The inner loop: the normal build and its tests only (a few minutes). `make test` before a commit lands.
check: test-normal

# Every tracked C++ file must be as clang-format (with the repository's .clang-format) writes it
# (`make format` rewrites them so), and every include must run downward through the layers, with the
# system's headers in platform/ only (CONTRIBUTING.md, "Layers"; tests/layers_check.py names each include
# that does not).
CXX_FILES = $(shell git ls-files '*.cpp' '*.h')
format-check: deps
	clang-format --dry-run --Werror $(CXX_FILES)
	/usr/bin/python3 tests/layers_check.py

format: deps
	clang-format -i $(CXX_FILES)

test-normal: deps
	$(call configure,normal)
	ninja -C build -j $(JOBS)
	ctest --preset normal -j $(TEST_JOBS)

test-asan: deps
	$(call configure,asan)
	ninja -C build-asan -j $(JOBS)
	ctest --preset asan -j $(TEST_JOBS)

test-tsan: deps
	$(call configure,tsan)
	ninja -C build-tsan -j $(JOBS)
	ctest --preset tsan -j $(TEST_JOBS)

# Clang's thread-safety check (platform/thread_annotations.h): the libraries, the program, the tools and
# the benchmarks (so that no change breaks `make bench` unseen) compiled by clang++ with -Wthread-safety
# as an error; nothing runs. clang links the wide atomics the
# cards' reports use through libatomic (-latomic in the preset), which g++ builds do without. First, each
# broken rule of tests/thread_safety/cases.cpp must fail to compile, so that a pass that checks nothing
# cannot pass.
test-thread-safety: deps
	$(call install,$(THREAD_SAFETY_PACKAGES))
	/usr/bin/python3 tests/thread_safety/check.py clang++
	$(call configure,thread-safety)
	ninja -C build-thread-safety -j $(JOBS)

# Windows x64: cross-built with mingw-w64 (posix threads, linked -static), tested under wine.
.PHONY: windows test-windows
WINDOWS_PACKAGES := g++-mingw-w64-x86-64 wine wine64

windows: deps
	$(call install,$(WINDOWS_PACKAGES))
	$(call configure,windows)
	ninja -C build-windows -j $(JOBS) ZarnoFrameGrabber

# The Windows suite under wine, in a fresh wine prefix inside build-windows (see tests/windows/). Two tests
# at a time (78 s against 118 s one by one), and a test that fails is run once more: wine itself now and
# then ends a process under load (exit code -9), which says nothing about the program; a fault of ours
# fails both runs (test preset windows).
test-windows: deps
	$(call install,$(WINDOWS_PACKAGES))
	$(call configure,windows)
	ninja -C build-windows -j $(JOBS)
	rm -rf build-windows/wineprefix && ctest --preset windows </dev/null

bench: deps
	$(call install,$(BENCH_PACKAGES))
	$(call configure,bench)
	ninja -C build-bench -j $(JOBS)
	bench/run_all.sh build-bench

# libFuzzer targets (clang, ASan + UBSan), each run FUZZ_SECONDS on a copy of its corpus in tests/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	$(call install,$(FUZZ_PACKAGES))
	$(call configure,fuzz)
	ninja -C build-fuzz -j $(JOBS) fuzz_parameters fuzz_decoder fuzz_fits_header fuzz_run_summary
	tests/fuzz/run_fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Soak: two simulated cards at 2e7 samples per second for SOAK_SECONDS (memory flat, every file valid, every
# saved frame in a file), then the random stop-signal and kill -9 runs many times over.
SOAK_SECONDS ?= 600
soak: deps
	$(call configure,normal)
	ninja -C build -j $(JOBS) ZarnoFrameGrabber
	/usr/bin/python3 tests/faults/soak.py $(CURDIR)/build/ZarnoFrameGrabber $(SOAK_SECONDS)
	ZFG_FAULT_ROUNDS=20 /usr/bin/python3 tests/faults/program_faults_test.py $(CURDIR)/build/ZarnoFrameGrabber

clean:
	rm -rf build build-asan build-tsan build-release build-bench build-fuzz build-windows
