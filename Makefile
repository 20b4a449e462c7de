# Quick start: `make run` starts the stdio MCP server, `make test` runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
CHECK_BUILD ?= build-check
TSA_BUILD  ?= build-tsa
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build build-kelvor run test unit asan tsa e2e e2e-deps gateway-deps gateway-test ws-fixture-deps bench clean \
	check-build check-unit check-e2e fuzz-build fuzz fuzz-smoke

all: build

deps:
	@scripts/install-deps.sh >&2

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the executable: a first `make run` need not compile every test. Its
# standard output is the MCP channel, so the build talks on standard error.
run: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >&2
	@cmake --build $(BUILD) -j $(JOBS) --target kelvor >&2
	@exec $(BUILD)/kelvor

$(ASAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKELVOR_SANITIZE=ON $(CMAKE_ARGS)

unit: build gateway-deps ws-fixture-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer:
# the server parses untrusted input.
asan: deps gateway-deps ws-fixture-deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

tests/e2e/node_modules/.package-lock.json: tests/e2e/package-lock.json
	cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error

e2e-deps: deps gateway-deps tests/e2e/node_modules/.package-lock.json

# The executable alone: the unit tests that the full build adds run under the
# sanitizers in `make test` (and plainly with `make unit`).
build-kelvor: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kelvor

e2e: build-kelvor e2e-deps
	cd tests/e2e && KELVOR_BIN=$(abspath $(BUILD))/kelvor node --test --test-concurrency=4 ./*.test.mjs

# The fake gateway of the remote tests (node, with ws) and its own tests.
tests/gateway/node_modules/.package-lock.json: tests/gateway/package-lock.json
	cd tests/gateway && npm ci --no-audit --no-fund --loglevel=error

gateway-deps: deps tests/gateway/node_modules/.package-lock.json

gateway-test: gateway-deps
	cd tests/gateway && node --test --test-concurrency=4 ./*.test.mjs

# The WebSocket client's test servers (node, with ws).
tests/http/fixtures/node_modules/.package-lock.json: tests/http/fixtures/package-lock.json
	cd tests/http/fixtures && npm ci --no-audit --no-fund --loglevel=error

ws-fixture-deps: deps tests/http/fixtures/node_modules/.package-lock.json

# `make test` builds once, with clang (the check build below), and runs from
# that build every unit test under AddressSanitizer and UndefinedBehaviorSanitizer,
# the end-to-end suite against its executable, and a smoke of every fuzz
# target; the build itself is the thread-safety check. `make unit` and
# `make asan` run the unit tests of the gcc builds.
test: gateway-test check-unit check-e2e fuzz-smoke

SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# clang's thread-safety analysis over the program's libraries (the locking
# that GUARDED_BY and REQUIRES state), unoptimised and without the tests or
# the executable, so that the check stays short.
$(TSA_BUILD)/build.ninja: CMakeLists.txt
	CC=clang CXX=clang++ cmake -S . -B $(TSA_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
		-DKELVOR_TESTS=OFF $(CMAKE_ARGS)

tsa: deps $(TSA_BUILD)/build.ninja
	cmake --build $(TSA_BUILD) -j $(JOBS) --target kelvor_libraries

# The libFuzzer targets of tests/fuzz, built by clang under AddressSanitizer
# and UndefinedBehaviorSanitizer in a build directory of their own. `make
# fuzz` runs each for FUZZ_SECONDS; `make test` runs a smoke of each (its
# seeds, then FUZZ_SMOKE_SECONDS of mutations). FUZZ_KNOWN names the faults
# that are known and being fixed (tests/fuzz/README.md): they are reported
# and do not stop a run. Drop a name once its fix has landed.
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_KNOWN         ?=

# The check build: clang, every library, test and fuzz target under
# AddressSanitizer and UndefinedBehaviorSanitizer with the fuzzer's coverage,
# and the thread-safety analysis over the program's sources.
$(CHECK_BUILD)/build.ninja: CMakeLists.txt
	CC=clang CXX=clang++ cmake -S . -B $(CHECK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
		-DKELVOR_FUZZ=ON $(CMAKE_ARGS)

check-build: deps $(CHECK_BUILD)/build.ninja
	cmake --build $(CHECK_BUILD) -j $(JOBS)

check-unit: check-build gateway-deps ws-fixture-deps
	cd $(CHECK_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

check-e2e: check-build e2e-deps
	cd tests/e2e && KELVOR_BIN=$(abspath $(CHECK_BUILD))/kelvor $(SANITIZER_ENV) \
		node --test --test-concurrency=4 ./*.test.mjs

fuzz-build: deps $(CHECK_BUILD)/build.ninja
	cmake --build $(CHECK_BUILD) -j $(JOBS) --target fuzz_all kelvor_libraries

fuzz: fuzz-build
	KELVOR_FUZZ_KNOWN=$(FUZZ_KNOWN) FUZZ_JOBS=$(JOBS) tests/fuzz/run.sh $(CHECK_BUILD) long $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	KELVOR_FUZZ_KNOWN=$(FUZZ_KNOWN) FUZZ_JOBS=$(JOBS) tests/fuzz/run.sh $(CHECK_BUILD) smoke $(FUZZ_SMOKE_SECONDS)

# Benchmarks (reported, never enforced; see bench/README.md): kelvor's serving
# beside a floor server, a plain responder, a Node responder and ripgrep,
# through the official MCP client; the remote agent beside a floor device,
# at a gateway of the bench's own; then the search engine against ripgrep,
# the JSON core, edit_block and base64 in process; at the end one table of
# every target of the run. Only this target installs ripgrep.
BENCH_TREE ?= /usr/include
BENCH_RESULTS = $(abspath $(BENCH_BUILD))/targets.jsonl
SUDO        = $(if $(filter 0,$(shell id -u)),,sudo)

bench/node_modules/.package-lock.json: bench/package-lock.json
	cd bench && npm ci --no-audit --no-fund --loglevel=error

bench: deps bench/node_modules/.package-lock.json
	@command -v rg >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && $(SUDO) apt-get install -y -qq ripgrep >/dev/null; }
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVOR_BENCH=ON -DKELVOR_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target kelvor floor_server plain_responder search_bench json_bench edit_bench base64_bench
	rm -f $(BENCH_RESULTS)
	node bench/mcp_bench.mjs --kelvor $(abspath $(BENCH_BUILD))/kelvor --floor $(abspath $(BENCH_BUILD))/bench/floor_server \
		--plain $(abspath $(BENCH_BUILD))/bench/plain_responder --tree $(BENCH_TREE) --results $(BENCH_RESULTS)
	node bench/remote_bench.mjs --kelvor $(abspath $(BENCH_BUILD))/kelvor --results $(BENCH_RESULTS)
	$(BENCH_BUILD)/bench/search_bench $(BENCH_TREE)
	$(BENCH_BUILD)/bench/json_bench
	$(BENCH_BUILD)/bench/edit_bench
	$(BENCH_BUILD)/bench/base64_bench --results $(BENCH_RESULTS)
	node bench/report.mjs $(BENCH_RESULTS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(CHECK_BUILD) $(TSA_BUILD)
