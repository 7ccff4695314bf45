# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 300
TSAN_DIR := build/tsan

.PHONY: run test bench bench-count release release-bench asan fuzz fuzz-build browser-deps format clean \
  install deb tsan
.PHONY: unit check

# The service alone: only what it needs to build and run.
release:
	@bash scripts/bootstrap.sh run
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAYLOCK_TESTS=OFF -DQUAYLOCK_BENCH=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target quaylock

# The same release build with the micro-benchmarks.
release-bench:
	@bash scripts/bootstrap.sh bench
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAYLOCK_TESTS=OFF -DQUAYLOCK_BENCH=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# Warnings are errors here too, so that the tests' own code is held to it
# without a build of its own in `make check`.
asan:
	@bash scripts/bootstrap.sh test
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAYLOCK_SANITIZE=ON -DQUAYLOCK_WERROR=ON \
	  -DQUAYLOCK_FUZZ_BUILD=$(abspath $(FUZZ_DIR)) -DQUAYLOCK_TSAN_BUILD=$(abspath $(TSAN_DIR)) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

# Builds a release binary and serves on 127.0.0.1:$PORT (7300), unless LISTEN
# says where, with data in ./data (created when missing).
run: release
	DATA_DIR="$${DATA_DIR:-./data}" LISTEN="$${LISTEN:-127.0.0.1:$${PORT:-7300}}" \
	  exec ./$(RELEASE_DIR)/quaylock

# The browser tests' npm packages, exactly as locked; reinstalled only when
# the lockfile changes.
BROWSER_DIR := tests/browser
$(BROWSER_DIR)/node_modules/.package-lock.json: $(BROWSER_DIR)/package-lock.json $(BROWSER_DIR)/package.json
	@cd $(BROWSER_DIR) && npm ci --no-audit --no-fund --loglevel=error

browser-deps: asan $(BROWSER_DIR)/node_modules/.package-lock.json

# The release binary, the systemd unit and the documents under
# $(DESTDIR)$(PREFIX), the environment file as $(DESTDIR)/etc/default/quaylock.
PREFIX ?= /usr/local
install: release
	@DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

# A Debian package of the release binary, in $(RELEASE_DIR).
deb: release
	@bash scripts/bootstrap.sh deb
	@set -o pipefail; cd $(RELEASE_DIR) && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p'

# The libFuzzer targets, built with clang 16 (ASan and UBSan included).
fuzz-build:
	@bash scripts/bootstrap.sh fuzz
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAYLOCK_FUZZ=ON -DQUAYLOCK_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# The service and its tests with ThreadSanitizer, built with clang 16; the
# asan build's CTest runs them (the tsan.* tests, see tests/CMakeLists.txt).
tsan:
	@bash scripts/bootstrap.sh fuzz
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQUAYLOCK_TSAN=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)

# Each fuzz target for $(FUZZ_SECONDS) s, building on what earlier runs found.
fuzz: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# Builds with AddressSanitizer/UBSan and runs every test layer (the fuzz
# targets for 10 s each among them, and the threads' tests with
# ThreadSanitizer).
test: asan fuzz-build tsan browser-deps
	@bash scripts/check_includes.sh
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The inner loop: the GoogleTest programs alone, unoptimised and without
# sanitizers, in a build of their own; a change to one room rebuilds only the
# programs that link it.
UNIT_DIR := build/unit
unit:
	@bash scripts/bootstrap.sh unit
	@cmake -S . -B $(UNIT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAYLOCK_E2E=OFF >/dev/null
	@cmake --build $(UNIT_DIR) -j $(JOBS) --target unit_tests
	@cd $(UNIT_DIR) && ctest --output-on-failure -j $(JOBS)

# The gates CI passes before the tests: formatting, the include table, and an
# optimised build of the service with warnings as errors (the ASan build of
# `make test` holds the tests to it).
CHECK_DIR := build/check
check:
	@bash scripts/bootstrap.sh check
	@git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror
	@bash scripts/check_includes.sh
	@cmake -S . -B $(CHECK_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAYLOCK_WERROR=ON \
	  -DQUAYLOCK_E2E=OFF >/dev/null
	@cmake --build $(CHECK_DIR) -j $(JOBS) --target quaylock

bench: release-bench $(BROWSER_DIR)/node_modules/.package-lock.json
	@bash bench/run.sh

# Instructions per decision and per request of the whole server against
# nginx, counted with callgrind (steady on a busy machine).
bench-count: release-bench
	@bash bench/count.sh

format:
	@clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build
