# The two set-up commands: `make run` and `make test` do everything on a fresh machine.
# JOBS caps build and test parallelism (default: all cores).
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test

.PHONY: deps release test-build run test format

deps:
	bash scripts/install-deps

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	bash scripts/run-kiv-mail $(RELEASE_DIR)

test-build: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

# Both trees are built so that the optimised build's warnings fail here too;
# the tests run in the sanitizer tree.
test: release test-build
	cd $(TEST_DIR) && ctest --output-on-failure --no-tests=ignore -j $(JOBS) --timeout 900

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
