# User-facing commands.  Everything goes through CMake and Ninja.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The project's own builds treat warnings as errors; a package build of the
# sources (cmake alone) does not.
OWN_FLAGS := -DPURLEX_WERROR=ON

RELEASE := build/release
ASAN := build/asan

.PHONY: all release test test-release test-asan check style demo install clean deps

all: release

deps:
	@sh scripts/deps.sh

release: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(OWN_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(RELEASE) -j $(JOBS)

test-release: release
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPURLEX_SANITIZE=ON $(OWN_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

test: style test-release test-asan test-fuzz test-deb

# The fast tests only (label `unit`: no fault sweeps, crashes or
# concurrent processes), on the Release build.
check: release
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS) -L unit

# The house style: clang-format and clang-tidy on every source.
style: deps
	@sh scripts/deps.sh clang clang-format clang-tidy
	sh scripts/style.sh $(JOBS)

demo: release
	@sh scripts/demo.sh $(RELEASE)

# Benchmarks: Release build with the bench programs, then the whole run
# (areas under /tmp/purlex-bench); writes bench/RESULTS.md and RESULTS.png.
.PHONY: bench
bench:
	@sh bench/deps.sh
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPURLEX_BENCH=ON -DPURLEX_TESTS=OFF $(OWN_FLAGS) $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS)
	bash bench/run.sh build/bench

# Fuzzing (clang): every target over its seed corpus, then FUZZ_SECONDS
# each.  `make test` runs FUZZ_RUNS executions of each from a fixed seed
# instead, so that a commit passes or fails the same way every time.
FUZZ := build/fuzz
FUZZ_SECONDS ?= 300
FUZZ_RUNS ?= 30000
.PHONY: fuzz fuzz-build test-fuzz
fuzz-build:
	@sh scripts/deps.sh clang libclang-rt-14-dev
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPURLEX_FUZZ=ON -DPURLEX_TESTS=OFF $(OWN_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	sh fuzz/run.sh $(FUZZ) seconds $(FUZZ_SECONDS) $(JOBS)

test-fuzz: fuzz-build
	sh fuzz/run.sh $(FUZZ) runs $(FUZZ_RUNS) $(JOBS)

# The dynamic linker learns of a new libmsgbase.so.0 when root installs
# into the system itself.
install: release
	cmake --install $(RELEASE) --prefix $(PREFIX)
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" -eq 0 ] && command -v ldconfig >/dev/null; then \
	  ldconfig; fi

# Debian packages (libmsgbase0, libmsgbase-dev, purlex) in build/deb/packages,
# from a build of their own for /usr.  A package build: warnings are not
# errors there.
DEB := build/deb
.PHONY: deb test-deb
deb: deps
	cmake -S . -B $(DEB) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DPURLEX_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(DEB) -j $(JOBS)
	rm -rf $(DEB)/packages
	cd $(DEB) && cpack -G DEB >cpack.log || { cat cpack.log; exit 1; }
	@ls $(DEB)/packages/*.deb

# The packages' contents and control fields, and the examples built and
# run against them, unpacked into a scratch root.
test-deb: deb
	sh tests/install/deb_test.sh $(DEB)/packages $(CURDIR)

clean:
	rm -rf build
