# The two commands of the README work on a fresh machine: each target first
# installs whatever Debian packages are missing.
JOBS ?= $(shell nproc)
BUILD ?= build
RELEASE_BUILD ?= build-release

.PHONY: all deps configure build test demo bench tsan clean

all: build

deps:
	@scripts/install-deps.sh

# Configured once: the build re-runs CMake by itself when a CMakeLists.txt changes.
configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > $(BUILD).configure.log 2>&1 || (cat $(BUILD).configure.log; exit 1)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

demo: build
	cd examples && ../$(BUILD)/examples/md_message_demo
	scripts/run-demo.sh $(BUILD)/testservers/nvqqx_testserver $(BUILD)/examples/live_session_demo

bench: deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DNVQQX_BUILD_TESTS=OFF -DNVQQX_BUILD_EXAMPLES=OFF > $(RELEASE_BUILD).configure.log 2>&1 || (cat $(RELEASE_BUILD).configure.log; exit 1)
	cmake --build $(RELEASE_BUILD) -j$(JOBS)
	@set -e; for b in $(RELEASE_BUILD)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" --benchmark_counters_tabular=true; done

# ThreadSanitizer run of every threaded test program.
tsan: deps
	JOBS=$(JOBS) scripts/run-tsan.sh

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) build-san build-tsan *.configure.log
