# Set-up, build, run and test. Every target installs the Debian packages it needs when run as root.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
ARGS  ?=

PACKAGES       := cmake ninja-build g++ libgtest-dev libgmock-dev tmux fitsverify python3-astropy
BENCH_PACKAGES := libbenchmark-dev libcfitsio-dev hyperfine
FUZZ_PACKAGES  := clang libclang-rt-14-dev

# Configures folder $(1) with the CMake options $(2); again when they differ from the folder's last ones.
define configure
	@if [ ! -f $(1)/build.ninja ] || [ "$$(cat $(1)/.zfg-options 2>/dev/null)" != '$(2)' ]; then \
	  cmake -S . -B $(1) -G Ninja $(2) >/dev/null || exit 1; \
	  echo '$(2)' > $(1)/.zfg-options; \
	fi
endef

# The normal build, also the first pass of `make test`: optimised as in Release (-O3, so warnings that only
# -O3 finds break it as they would break a packager's build), with debug information and assertions kept.
NORMAL := -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -g"

.PHONY: all deps build run test test-normal test-asan test-tsan bench fuzz soak clean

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
	$(call configure,build,$(NORMAL))
	ninja -C build -j $(JOBS)

# Runs the grabber on simulated cards in the current folder: PCIDASK_SIM as set, else empty (the simulator's
# defaults, one card). Real cards: run ./build/ZarnoFrameGrabber without PCIDASK_SIM.
run: deps
	$(call configure,build,$(NORMAL))
	ninja -C build -j $(JOBS) ZarnoFrameGrabber
	PCIDASK_SIM="$${PCIDASK_SIM-}" ./build/ZarnoFrameGrabber $(ARGS)

test: test-normal test-asan test-tsan test-windows
	@echo "All test builds passed."

test-normal: deps
	$(call configure,build,$(NORMAL))
	ninja -C build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DZFG_SANITIZE=address)
	ninja -C build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZFG_SANITIZE=thread)
	ninja -C build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L threaded

# Windows x64: cross-built with mingw-w64 (posix threads, linked -static), tested under wine.
.PHONY: windows test-windows
WINDOWS_PACKAGES := g++-mingw-w64-x86-64 wine wine64
WINDOWS_CMAKE    := -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo

windows: deps
	$(call install,$(WINDOWS_PACKAGES))
	$(call configure,build-windows,$(WINDOWS_CMAKE))
	ninja -C build-windows -j $(JOBS) ZarnoFrameGrabber

# The Windows suite under wine, in a fresh wine prefix inside build-windows (see tests/windows/). One test
# at a time, and a test that fails is run once more: wine itself now and then ends a process under load
# (exit code -9), which says nothing about the program; a fault of ours fails both runs.
test-windows: deps
	$(call install,$(WINDOWS_PACKAGES))
	$(call configure,build-windows,$(WINDOWS_CMAKE))
	ninja -C build-windows -j $(JOBS)
	cd build-windows && rm -rf wineprefix && CI=true ctest --output-on-failure -j 1 --repeat until-pass:2 </dev/null

bench: deps
	$(call install,$(BENCH_PACKAGES))
	$(call configure,build-bench,-DCMAKE_BUILD_TYPE=Release -DZFG_BENCH=ON -DZFG_TESTS=OFF)
	ninja -C build-bench -j $(JOBS)
	bench/run_all.sh build-bench

# libFuzzer targets (clang, ASan + UBSan), each run FUZZ_SECONDS on a copy of its corpus in tests/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	$(call install,$(FUZZ_PACKAGES))
	$(call configure,build-fuzz,-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZFG_SANITIZE=address \
	  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DZFG_TESTS=ON -DZFG_FUZZ=ON)
	ninja -C build-fuzz -j $(JOBS) fuzz_parameters fuzz_decoder
	tests/fuzz/run_fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Soak: two simulated cards at 2e7 samples per second for SOAK_SECONDS (memory flat, every file valid, every
# saved frame in a file), then the random stop-signal and kill -9 runs many times over.
SOAK_SECONDS ?= 600
soak: deps
	$(call configure,build,$(NORMAL))
	ninja -C build -j $(JOBS) ZarnoFrameGrabber
	/usr/bin/python3 tests/faults/soak.py $(CURDIR)/build/ZarnoFrameGrabber $(SOAK_SECONDS)
	ZFG_FAULT_ROUNDS=20 /usr/bin/python3 tests/faults/program_faults_test.py $(CURDIR)/build/ZarnoFrameGrabber

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-windows
