#!/usr/bin/env bash
# Builds every test program that starts threads (base services and the host-local bus, message
# library, ZeroMQ utilities, channel components, data path, engine, authentication clients and
# test servers) with ThreadSanitizer and runs them. A new threaded test program belongs in this
# list. libzmq is not instrumented: tests/tsan.supp lists the reports that come from inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-tsan}
JOBS=${JOBS:-$(nproc)}

TESTS=(
  deps/qmr-zarn/qmr_zarn_test_thread
  deps/qmr-zarn/qmr_zarn_test_log_queue
  deps/qmr-zarn/qmr_zarn_test_log_fork
  deps/qmr-zarn/qmr_zarn_test_log_deferral
  deps/qmr-zarn/qmr_zarn_test_log_record
  deps/qmr-zarn/qmr_zarn_test_log_sink
  deps/qmr-zarn/qmr_zarn_test_networking
  deps/qmr-zarn/qmr_zarn_test_cipher
  deps/qmr-zarn/qmr_zarn_test_openssl_use
  deps/qmr-md-message-mt/qmr_md_message_mt_test_field_map
  deps/qmr-md-message-mt/qmr_md_message_mt_test_strip_limit
  deps/qmr-md-message-mt/qmr_md_message_mt_test_pool_thread_cache
  deps/qmr-md-message-mt/qmr_md_message_mt_test_pools
  deps/qmr-md-message-mt/qmr_md_message_mt_test_pool_trimmer
  deps/qmr-zmq-utils/qmr_zmq_utils_test_socket_adapter
  deps/qmr-zmq-utils/qmr_zmq_utils_test_uuid
  deps/qmr-zarn/qmr_zarn_test_post_office
  deps/qmr-zarn/qmr_zarn_test_post_office_netns
  deps/qmr-zarn/qmr_zarn_test_logger_commands
  deps/qmr-zmq-utils/qmr_zmq_utils_test_poller
  deps/qmr-zmq-utils/qmr_zmq_utils_test_monitor
  deps/qmr-zmq-utils/qmr_zmq_utils_test_timer_manager
  deps/qmr-zmq-utils/qmr_zmq_utils_test_create_timer
  deps/qmr-zmq-utils/qmr_zmq_utils_test_decompressor
  tests/nvqqx_test_zmq_component
  tests/nvqqx_test_notify_queue
  tests/nvqqx_test_latency_tracker
  tests/nvqqx_test_collector
  tests/nvqqx_test_subscriber_worker
  tests/nvqqx_test_data_path
  tests/nvqqx_test_wake_pair
  tests/nvqqx_test_control_channel
  tests/nvqqx_test_consumer_channels
  tests/nvqqx_test_recovery_channel
  tests/nvqqx_test_oob_snapshot_channel
  tests/nvqqx_test_connection_info
  tests/nvqqx_test_command
  tests/nvqqx_test_subscription_map
  tests/nvqqx_test_consumer_engine
  tests/nvqqx_test_engine_operations
  tests/nvqqx_test_engine_session
  tests/nvqqx_test_engine_requests
  tests/nvqqx_test_engine_snapshots
  tests/nvqqx_test_engine_timeouts
  tests/nvqqx_test_engine_many_subscriptions
  tests/nvqqx_test_engine_disconnect
  tests/nvqqx_test_connection_recovery
  tests/nvqqx_test_control_connection_drop
  tests/nvqqx_test_recovery_progress
  tests/nvqqx_test_blocking_tcp_client
  tests/nvqqx_test_endpoints
  tests/nvqqx_test_authenticate_hosts
  deps/qmr-otp-authenticator/qmr_otp_authenticator_test_login
  deps/qmr-otp-authenticator/qmr_otp_authenticator_test_counter_file
  deps/qmr-otp-authenticator/qmr_otp_authenticator_test_host_resolver
  tests/nvqqx_test_connection_key_table
  tests/nvqqx_test_broadcast_server
  tests/nvqqx_test_testserver_program
  tests/nvqqx_test_channel_registry
  tests/nvqqx_test_callback_thread_registry
  tests/nvqqx_test_logging_control
  tests/nvqqx_test_logging_at_the_end
  tests/nvqqx_test_consumer_at_the_exit
  tests/nvqqx_test_authentication
  tests/nvqqx_test_authentication_signals
  tests/nvqqx_test_openssl_after_fork
  tests/nvqqx_test_consumer_facade
  tests/nvqqx_test_consumer_fork
  tests/nvqqx_test_consumer_lifecycle
  tests/nvqqx_test_consumer_session
  tests/nvqqx_test_consumer_delivery
  tests/nvqqx_test_consumer_signals
  tests/nvqqx_test_consumer_field_map
  tests/nvqqx_test_replay_consumer
)

# Configured once, then generated again at each run: a build of named targets does not learn of
# a test program added since the last run before it looks for the program's rule.
# -O1 with line tables (-g1): reports still name file and line, at a fraction of the build time.
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake "$BUILD" > "$BUILD.configure.log"
else
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DNVQQX_BUILD_BENCH=OFF -DNVQQX_BUILD_EXAMPLES=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
    > "$BUILD.configure.log"
fi
targets=()
for t in "${TESTS[@]}"; do targets+=("$(basename "$t")"); done
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}"

# Reports go to files, so that a test that captures its standard error cannot hide one. The
# programs run $JOBS at a time, each with its own output and report files, printed in list order.
reports="$PWD/$BUILD/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
run_one() {
  local t=$1 name options status=ok
  name=$(basename "$t")
  # The suppressions of libzmq's hand-overs match the stack of the earlier access; with the
  # default history a busy thread's older accesses lose their stacks and the report can no
  # longer be matched, so each thread keeps the largest history (about twice the memory).
  options="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 history_size=7"
  # Death tests fork, which ThreadSanitizer does not follow; they run in the other builds.
  TSAN_OPTIONS="$options log_path=$reports/$name.report" \
    "$BUILD/$t" --gtest_brief=1 --gtest_filter='-*Death*:*DeathTest*:*AfterFork*' \
    > "$reports/$name.out" 2>&1 || status=failed
  # The tests of what a forked child does (suites named *AfterFork) run on their own: by default
  # ThreadSanitizer ends a child of a threaded process as soon as it starts a thread, and these
  # children must start theirs (a logger's writer, a pool trimmer, a consumer's threads).
  TSAN_OPTIONS="$options die_after_fork=0 log_path=$reports/$name.report" \
    "$BUILD/$t" --gtest_brief=1 --gtest_filter='*AfterFork*:-*Death*:*DeathTest*' \
    >> "$reports/$name.out" 2>&1 || status=failed
  echo "$status" > "$reports/$name.status"
}
export -f run_one
export BUILD reports
printf '%s\n' "${TESTS[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$1"' _ {}
failed=0
for t in "${TESTS[@]}"; do
  name=$(basename "$t")
  echo "--- $name"
  cat "$reports/$name.out"
  if [ "$(cat "$reports/$name.status" 2>/dev/null)" != ok ]; then
    echo "$name failed"
    failed=1
  fi
  if compgen -G "$reports/$name.report.*" > /dev/null; then
    cat "$reports/$name.report".*
    failed=1
  fi
done
exit $failed
