// Cost of log statements: one below the threshold (a single comparison, nothing formatted) and
// the throughput of statements handed to the asynchronous queue and written to a file.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zarn/zarn_Log.h"

namespace {

void BM_StatementBelowThreshold(benchmark::State& state) {
    zarn::Logger::severity = zarn::ZARN_LOG_WARN;
    int value = 0;
    for (auto _ : state) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "value " << value);
        benchmark::DoNotOptimize(value);
    }
    zarn::Logger::severity = zarn::ZARN_LOG_ALL;
}
BENCHMARK(BM_StatementBelowThreshold);

void BM_DebugStatementCategoryOff(benchmark::State& state) {
    zarn::Logger::debug_mask = zarn::DEB_APP;
    int value = 0;
    for (auto _ : state) {
        ZARN_DEBUG(zarn::DEB_TRACE, "value " << value);
        benchmark::DoNotOptimize(value);
    }
    zarn::Logger::debug_mask = 0;
}
BENCHMARK(BM_DebugStatementCategoryOff);

// Statements from one or more threads into the asynchronous queue and on to a log file. Records
// refused by a full queue are counted by the logger rather than waited for.
void BM_AsyncQueueToFile(benchmark::State& state) {
    static std::string file;
    if (state.thread_index() == 0) {
        char dir[] = "/tmp/bench_zarn_log_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            state.SkipWithError("cannot make a directory");
            return;
        }
        file = std::string(dir) + "/bench.log";
        zarn::Logger::async_enabled = true;
        zarn::Logger::open(file, false);
    }
    int64_t i = 0;
    for (auto _ : state) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "benchmark record number " << i++ << " of the queue");
    }
    state.SetItemsProcessed(i);
    if (state.thread_index() == 0) {
        zarn::Logger::close();
        std::remove(file.c_str());
        std::remove((file + ".old").c_str());
        rmdir(file.substr(0, file.rfind('/')).c_str());
    }
}
BENCHMARK(BM_AsyncQueueToFile)->Threads(1)->Threads(4)->UseRealTime();

// Synchronous statements straight into the file, for comparison.
void BM_SyncToFile(benchmark::State& state) {
    char dir[] = "/tmp/bench_zarn_log_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("cannot make a directory");
        return;
    }
    const std::string file = std::string(dir) + "/bench.log";
    zarn::Logger::async_enabled = false;
    setenv("LOGGER_ASYNC", "false", 1);
    zarn::Logger::open(file, false);
    int64_t i = 0;
    for (auto _ : state) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "benchmark record number " << i++ << " of the queue");
    }
    state.SetItemsProcessed(i);
    zarn::Logger::close();
    unsetenv("LOGGER_ASYNC");
    zarn::Logger::async_enabled = true;
    std::remove(file.c_str());
    std::remove((file + ".old").c_str());
    rmdir(dir);
}
BENCHMARK(BM_SyncToFile);

}  // namespace

BENCHMARK_MAIN();
