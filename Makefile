# The two set-up commands: `make run` and `make test` do everything on a fresh machine.
# JOBS caps build parallelism (default: all cores); the suite runs TEST_JOBS tests at once.
JOBS ?= $(shell nproc)
# The suite's tests wait on servers, timers and the web views for much of
# their time, so two per core keep the cores busy (measured on two cores:
# 829 s at two tests at once, 610 s at four).
TEST_JOBS ?= $(shell expr $(JOBS) \* 2)
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
# Each fuzz target's search in `make test`; longer searches on demand
# (`make fuzz FUZZ_SECONDS=600`).
FUZZ_SECONDS ?= 10
# Debug information of the optimised and the sanitizer tree: full, lines or
# none (KIV_DEBUG_INFO in cmake/KivTargets.cmake). CI reads only line
# numbers from the sanitizer tree, so .ci/run asks for less.
RELEASE_DEBUG_INFO ?= full
TEST_DEBUG_INFO ?= full

.PHONY: deps release-config release programs test-build fuzz run test format

deps:
	bash scripts/install-deps

release-config: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKIV_DEBUG_INFO=$(RELEASE_DEBUG_INFO) -DKIV_LINK_TESTS=OFF

# All of the optimised tree: the programs, kiv-invoke and the benchmarks.
release: release-config
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# What `make run` starts: kiv-mail, with the core program it stages.
programs: release-config
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target kiv-mail

run: programs
	bash scripts/run-kiv-mail $(RELEASE_DIR)

test-build: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON \
	  -DKIV_DEBUG_INFO=$(TEST_DEBUG_INFO)
	cmake --build $(TEST_DIR) -j $(JOBS)

# The tests are built and run in the sanitizer tree; the optimised tree is
# `make run`'s, where what only the optimiser finds stays a warning
# (cmake/KivTargets.cmake).
# The fuzzers run first so that the main suite's summary closes the output.
test: test-build fuzz
	cd $(TEST_DIR) && ctest --output-on-failure --no-tests=ignore -j $(TEST_JOBS) --timeout 900

# Every fuzz target under libFuzzer (clang) for FUZZ_SECONDS each.
fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_DEBUG_INFO=lines \
	  -DKIV_FUZZ=ON -DKIV_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kiv-fuzzers
	cd $(FUZZ_DIR) && ctest --output-on-failure --no-tests=ignore -L fuzz -j $(JOBS) --timeout 300

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
