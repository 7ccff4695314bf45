# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan

.PHONY: run test bench bench-count bootstrap release asan browser-deps format clean

bootstrap:
	@bash scripts/bootstrap.sh

release: bootstrap
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAYLOCK_TESTS=OFF -DQUAYLOCK_BENCH=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

asan: bootstrap
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAYLOCK_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

# Builds a release binary and serves on $PORT (7300) with data in ./data.
run: release
	@mkdir -p "$${DATA_DIR:-./data}"
	DATA_DIR="$${DATA_DIR:-./data}" exec ./$(RELEASE_DIR)/quaylock

# The browser tests' npm packages, exactly as locked; reinstalled only when
# the lockfile changes.
BROWSER_DIR := tests/browser
$(BROWSER_DIR)/node_modules/.package-lock.json: $(BROWSER_DIR)/package-lock.json $(BROWSER_DIR)/package.json
	@cd $(BROWSER_DIR) && npm ci --no-audit --no-fund --loglevel=error

browser-deps: bootstrap $(BROWSER_DIR)/node_modules/.package-lock.json

# Builds with AddressSanitizer/UBSan and runs every test layer.
test: asan browser-deps
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: release
	@bash bench/run.sh

# Instructions per decision, counted with callgrind (steady on a busy machine).
bench-count: release
	@bash bench/count.sh

format:
	@clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build
