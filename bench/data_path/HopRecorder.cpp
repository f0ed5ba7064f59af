/*
 * Splits each message's latency into hops from records that several threads leave during a run.
 * arm reserves the slots, observe fills them while messages flow, and hops sorts and joins them
 * afterwards by header timestamp. Neither arm nor hops may run while a thread can still be
 * recording.
 */
#include "HopRecorder.h"

#include <algorithm>

namespace Norvane::Quessel::data_path_bench {

void HopRecorder::arm(size_t messages) {
    for (Stage& stage : stages_) {
        // For 1000 messages each stage gets 1000 + 100 + 64 = 1164 slots.
        stage.records.assign(messages + messages / 10 + 64, Record{});
        stage.used.store(0);
    }
}

void HopRecorder::observe(LatencyStage stage, uint64_t timestamp_ns, uint64_t now) {
    const size_t index = static_cast<size_t>(stage);
    if (index >= kStages) {
        return;  // CALLBACK_TIME: once per dispatch, not per message
    }
    Stage& s = stages_[index];
    // Relaxed order is enough, as the increment only has to give each thread a slot of its own.
    // Records beyond the reserved room are dropped.
    const size_t slot = s.used.fetch_add(1, std::memory_order_relaxed);
    if (slot < s.records.size()) {
        s.records[slot] = Record{timestamp_ns, now};
    }
}

HopLatencies HopRecorder::hops() {
    std::array<std::vector<Record>, kStages> by_time;
    for (size_t i = 0; i < kStages; ++i) {
        // The counter also counts dropped records, so it can exceed the slots.
        const size_t used = std::min(stages_[i].used.load(), stages_[i].records.size());
        by_time[i].assign(stages_[i].records.begin(),
                          stages_[i].records.begin() + static_cast<std::ptrdiff_t>(used));
        std::sort(by_time[i].begin(), by_time[i].end(),
                  [](const Record& a, const Record& b) { return a.timestamp_ns < b.timestamp_ns; });
    }
    const std::vector<Record>& last = by_time[DISPATCH];
    std::array<std::vector<uint64_t>, HOP_COUNT> samples;
    HopLatencies result;
    for (size_t n = last.size() / 10; n < last.size(); ++n) {
        // The message's record at each stage: exactly one, or the message is not counted.
        std::array<uint64_t, kStages + 1> at{};
        at[0] = last[n].timestamp_ns;
        bool whole = at[0] != 0;
        for (size_t stage = 0; stage < kStages && whole; ++stage) {
            const std::vector<Record>& records = by_time[stage];
            const auto range = std::equal_range(
                records.begin(), records.end(), Record{at[0], 0},
                [](const Record& a, const Record& b) { return a.timestamp_ns < b.timestamp_ns; });
            // Two messages with the same timestamp cannot be told apart, so neither is counted.
            whole = range.second - range.first == 1;
            if (whole) {
                at[stage + 1] = range.first->now_ns;
            }
        }
        if (!whole) {
            ++result.unmatched;
            continue;
        }
        ++result.matched;
        for (size_t hop = 0; hop < HOP_COUNT; ++hop) {
            // A stage time earlier than the one before counts as 0 instead of wrapping round.
            samples[hop].push_back(at[hop + 1] > at[hop] ? at[hop + 1] - at[hop] : 0);
        }
    }
    for (size_t hop = 0; hop < HOP_COUNT; ++hop) {
        result.hops[hop] = percentiles_of(std::move(samples[hop]));
    }
    return result;
}

}  // namespace Norvane::Quessel::data_path_bench
