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

# The demo builds what it runs and nothing else: the library, the test server and the two
# examples, in the same build directory as make test (configured the same way, so neither
# undoes the other, and a later make test builds only the rest). The build's output goes to a
# log; its progress lines show meanwhile (scripts/build-progress.sh), and the log's tail when it
# fails. The test servers listen on DEMO_HOST (make demo DEMO_HOST=127.0.0.85), by default a free
# loopback address taken at random (scripts/run-demo.sh); a DEMO_HOST that is not a loopback
# address is refused before the build.
DEMO_TARGETS = nvqqx_x64 nvqqx_testserver md_message_demo live_session_demo
DEMO_HOST ?=
export DEMO_HOST

demo: configure
	@scripts/run-demo.sh --check-host
	@echo "make demo: building the library, the test server and the examples (log: $(BUILD)/demo-build.log)"
	@scripts/build-progress.sh $(BUILD)/demo-build.log cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	@echo; echo "== examples/md_message_demo: one message in each encoding, to bytes and back"
	@cd examples && ../$(BUILD)/examples/md_message_demo
	@echo; echo "== examples/live_session_demo: a whole session against the test servers"
	@scripts/run-demo.sh $(BUILD)/testservers/nvqqx_testserver $(BUILD)/examples/live_session_demo

# Every benchmark, then the table of goals (bench/goals.txt) with what this run measured
# (scripts/run-benchmarks.sh). The benchmarks leave their figures in $(RELEASE_BUILD)/bench-figures:
# Google Benchmark programs as CSV, the others through BENCH_FIGURES, beside the load average at
# the start (loadavg). A benchmark that fails does not stop the others; the table's head names it,
# and make bench fails once the table is out. Only the benchmarks of the current sources run
# (bench/CMakeLists.txt lists them in benchmarks.txt), not programs left by removed ones.
bench: deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DNVQQX_BUILD_TESTS=OFF -DNVQQX_BUILD_EXAMPLES=OFF > $(RELEASE_BUILD).configure.log 2>&1 || (cat $(RELEASE_BUILD).configure.log; exit 1)
	cmake --build $(RELEASE_BUILD) -j$(JOBS)
	@scripts/run-benchmarks.sh $(RELEASE_BUILD)/bench-figures bench/goals.txt \
	  $$(sed 's|^|$(RELEASE_BUILD)/bench/|' $(RELEASE_BUILD)/bench/benchmarks.txt)

# ThreadSanitizer run of every threaded test program.
tsan: deps
	JOBS=$(JOBS) scripts/run-tsan.sh

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) build-san build-tsan *.configure.log
