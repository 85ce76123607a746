# Two entry points on a fresh Debian 12 machine (as root): `make test` and `make run`.
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release

.PHONY: deps test build-asan bench build-release run

deps:
	bash scripts/install-deps.sh

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORA_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)

test: build-asan
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

bench:
	bash scripts/install-deps.sh --bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_TESTS=OFF -DPELLORA_BENCH=ON
	cmake --build build/bench -j $(JOBS)

build-release: deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_TESTS=OFF
	cmake --build $(REL_DIR) -j $(JOBS) --target PelloraPreview PelloraThumbnail

# Both executables over samples/: previews and thumbnails in out/, one line per file.
run: build-release
	bash scripts/run-samples.sh $(REL_DIR)/bin samples out
