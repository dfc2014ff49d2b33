# The two everyday commands: `make run` and `make test`; `make bench` measures.
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps deps-bench build run test bench clean

deps:
	@scripts/install-deps

deps-bench:
	@scripts/install-deps --bench

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	./build/bin/zorvel $(ARGS)

test: deps
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

bench: deps-bench build
	bench/run-all

clean:
	rm -rf build
