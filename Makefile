# A convenience for those who have make: every target calls the scripts that ./run.sh and
# ./test.sh use, so the steps are written once.
.PHONY: setup build build-asan build-tsan build-fuzz run test test-normal test-asan test-tsan test-fuzz fuzz bench format clean

setup:
	@scripts/install-deps.sh

build: setup
	scripts/build.sh normal

build-asan: setup
	scripts/build.sh asan

build-tsan: setup
	scripts/build.sh tsan

build-fuzz: setup
	scripts/build.sh fuzz

run:
	./run.sh

test:
	./test.sh

test-normal test-asan test-tsan test-fuzz: test-%: setup
	scripts/check.sh $*

# The fuzz targets for longer than CI gives them (FUZZ_SECONDS each, default 600), one after
# the other; what adds coverage is merged into fuzz/corpus/<name>/, except for net_header,
# whose hand-made seeds leave the coverage check (fuzz_follows_coverage) room to grow.
fuzz: build-fuzz
	dir=$$(scripts/build.sh fuzz --dir)/fuzz && \
	scripts/run-fuzz.sh --merge $${FUZZ_SECONDS:-600} 0 $$(ls -d $$dir/fuzz_* | grep -v '/fuzz_net_header$$') && \
	scripts/run-fuzz.sh $${FUZZ_SECONDS:-600} 0 $$dir/fuzz_net_header

bench:
	scripts/install-deps.sh bench
	scripts/build.sh bench
	scripts/run-benchmarks.sh $$(scripts/build.sh bench --dir)

# One code format for the whole tree (.clang-format).
format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
