#!/usr/bin/env bash
# Builds the threaded components' tests (the host-local bus, the logger's
# commands and its writer thread, the logging callback, the ZeroMQ utilities,
# the channel components and the data path) with ThreadSanitizer and runs
# them. libzmq is not instrumented: tests/tsan.supp lists the reports that come
# from inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-tsan}
JOBS=${JOBS:-$(nproc)}

TESTS=(
  deps/qmr-zarn/qmr_zarn_test_post_office
  deps/qmr-zarn/qmr_zarn_test_logger_commands
  deps/qmr-zarn/qmr_zarn_test_log_queue
  deps/qmr-zmq-utils/qmr_zmq_utils_test_poller
  deps/qmr-zmq-utils/qmr_zmq_utils_test_monitor
  deps/qmr-zmq-utils/qmr_zmq_utils_test_timer_manager
  deps/qmr-zmq-utils/qmr_zmq_utils_test_decompressor
  tests/nvqqx_test_zmq_component
  tests/nvqqx_test_notify_queue
  tests/nvqqx_test_latency_tracker
  tests/nvqqx_test_collector
  tests/nvqqx_test_subscriber_worker
  tests/nvqqx_test_data_path
  tests/nvqqx_test_control_channel
  tests/nvqqx_test_consumer_channels
  tests/nvqqx_test_recovery_channel
  tests/nvqqx_test_oob_snapshot_channel
  tests/nvqqx_test_logging_control
)

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVQQX_BUILD_BENCH=OFF \
  -DNVQQX_BUILD_EXAMPLES=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  > "$BUILD.configure.log"
targets=()
for t in "${TESTS[@]}"; do targets+=("$(basename "$t")"); done
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}"

export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1"
failed=0
for t in "${TESTS[@]}"; do
  echo "--- $(basename "$t")"
  # Death tests fork, which ThreadSanitizer does not follow; they run in the other builds.
  if ! "$BUILD/$t" --gtest_brief=1 --gtest_filter='-*Death*:*DeathTest*'; then
    failed=1
  fi
done
exit $failed
