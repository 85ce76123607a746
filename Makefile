# Two entry points on a fresh Debian 12 machine (as root): `make test` and `make run`.
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps test build-asan bench build-release run build-fuzz fuzz tsan

deps:
	bash scripts/install-deps.sh

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORA_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The unit tests, then a smoke run of every fuzz target (its committed corpus replayed once),
# then the executables as shipped over samples/: only the release build carries the C++ runtime
# inside the executables beside the modules' shared one, which the sanitizer trees never do.
test: build-asan build-fuzz build-release
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS)
	bash scripts/run-samples.sh $(REL_DIR)/bin samples $(REL_DIR)/samples-out

# The tests labelled threaded (engine and browsing threads) under ThreadSanitizer.
TSAN_DIR := build/tsan
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLORA_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target threaded_tests
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -L threaded --output-on-failure -j $(JOBS)

# libFuzzer targets of every reader of outside bytes, in a clang tree of their own.
build-fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORA_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all

# Each target for FUZZ_SECONDS (default 60), as many at once as there are cores; one line
# per target (executions, coverage, new corpus files, findings).
fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_DIR)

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
