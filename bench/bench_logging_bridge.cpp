// Cost of handing log records to the application's logging callback: the bridge turns each
// batch of the logger's records into LogMessage values and calls the callback. Baseline: copying
// the same records, which the asynchronous queue does once for every record anyway.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "QXConsumer.h"
#include "api/LoggingBridge.h"
#include "zarn/zarn_LogSeverity.h"

namespace {

using Norvane::Quessel::LoggingBridge;
using Norvane::Quessel::LogMessage;
using Norvane::Quessel::QXConsumer;

size_t g_bytes_seen = 0;

void read_texts(const LogMessage* messages, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        g_bytes_seen += messages[i].get_text().size();
    }
}

std::vector<zarn::LogRecord> make_batch(size_t count) {
    std::vector<zarn::LogRecord> batch;
    for (size_t i = 0; i < count; ++i) {
        batch.emplace_back(
            "Subscription to topic EQ|XNAS.ABCD granted on data port 30" + std::to_string(i % 100),
            zarn::ZARN_LOG_INFO, "src/engine/QXConsumerImpl.cpp", 412);
    }
    return batch;
}

void BM_CopyRecords(benchmark::State& state) {
    const auto batch = make_batch(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<zarn::LogRecord> copy(batch);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyRecords)->Arg(1)->Arg(64);

void BM_BridgeToCallback(benchmark::State& state) {
    const auto batch = make_batch(static_cast<size_t>(state.range(0)));
    QXConsumer::set_logging_callback(&read_texts);
    for (auto _ : state) {
        LoggingBridge::sink(batch.data(), batch.size());
    }
    QXConsumer::set_logging_callback(nullptr);
    benchmark::DoNotOptimize(g_bytes_seen);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BridgeToCallback)->Arg(1)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
