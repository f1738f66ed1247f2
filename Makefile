# The two commands of the README, and the benchmark.
#   make run    builds the app bundle and starts it with a few arguments
#   make test   builds everything and runs every test
#   make bench  measures the launcher against a direct-link baseline

PACKAGES := cmake ninja-build g++ pkg-config libplist-dev libgtest-dev
BENCH_PACKAGES := valgrind hyperfine time
JOBS := $(shell nproc)

.PHONY: run test bench deps build

deps:
	@scripts/install-deps $(PACKAGES)

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	build/App.app/App "first argument" second "$$(printf 'caf\303\251')"

test: build
	ctest --preset default -j $(JOBS)

bench: deps
	@scripts/install-deps $(BENCH_PACKAGES)
	@cmake --preset default >/dev/null
	@cmake --build --preset default
	bench/run
