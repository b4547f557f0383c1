# Thin wrapper over the CMake presets. `make run` and `make test` install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell n=$$(nproc); m=$$(( $$(awk '/MemAvailable/ {print int($$2/1048576)}' /proc/meminfo) / 3 )); \
          [ $$m -lt 1 ] && m=1; [ $$m -lt $$n ] && echo $$m || echo $$n)
# make run ARGS="..." passes exactly those options; without ARGS scripts/run chooses.
ARGS ?=
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build run test test-unit test-asan test-tsan test-fuzz test-e2e test-vm test-windows windows package bench demo demo-addon format lint clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

# Only what running needs: the run-time packages, and the executable with its core and window
# module (no tests, no benchmarks).
run:
	@scripts/install-deps --run
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target corvane-receiver
	@scripts/run build -- $(ARGS)

# scripts/test-all builds the receiver itself, with the Windows build beside it.
test: deps
	@scripts/test-all

test-unit: build
	ctest --preset default -L unit -j $(JOBS)

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS) --target corvane-receiver \
	  $$(ctest --preset asan -N | sed -n 's/^ *Test *#[0-9]*: unit\.//p') $$(basename -s .cpp apps/receiver-desktop/tests/tools/*.cpp)
	ctest --preset asan -j $(JOBS)

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target \
	  corvane-receiver $$(basename -s .cpp apps/receiver-desktop/tests/unit/*/*_threads_test.cpp apps/receiver-desktop/tests/tools/*.cpp apps/receiver-desktop/tests/e2e/*.cpp)
	ctest --preset tsan -j $(JOBS)

test-fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/fuzz-run build-fuzz/fuzz

# build/package/: the versioned .tar.gz of the application folder and the Debian package, and the
# Windows setup program and zip of the Windows build.
package: build
	@scripts/package build
	@$(MAKE) --no-print-directory windows
	@scripts/package-windows build-windows/bin build/package

# The Windows receiver cross-built with MinGW-w64 into build-windows/bin/; its libraries come from
# scripts/windows-deps (built once per machine into the cache).
windows:
	@scripts/install-deps --windows
	@prefix=$$(scripts/windows-deps) && CORVANE_WINDOWS_PREFIX=$$prefix cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# The Windows modules' tests run under Wine.
test-windows: deps
	@scripts/test-windows

bench: build
	@scripts/bench-all

demo: build
	@scripts/demo

demo-addon: build
	@scripts/demo --addon

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

lint: configure
	@files=$$( (git diff --name-only HEAD; git ls-files --others --exclude-standard) | grep -E '\.cpp$$' | sort -u); \
	  [ -z "$$files" ] && echo "lint: no changed sources" || clang-tidy -p build --quiet $$files

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows
