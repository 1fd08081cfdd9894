# Entry points: `make run` and `make test` set up the machine, build and go.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build build-asan run test test-normal test-asan bench format clean

setup:
	@scripts/install-deps.sh

build: setup
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

build-asan: setup
	cmake -S . -B build-asan -DVELL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

run: build
	scripts/run-example.sh build

test-normal: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-asan: build-asan
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Every test, in the normal build and then under ASan + UBSan.
test: test-normal test-asan

bench: setup
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	scripts/run-benchmarks.sh build-bench

# One code format for the whole tree (.clang-format).
format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build build-asan build-bench
