#include "zarn/zarn_LogDeferral.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "zarn/zarn_Logger.h"

namespace zarn {

namespace {

thread_local unsigned t_depth = 0;
thread_local std::vector<LogRecord> t_held;

}  // namespace

void LogDeferral::enter() {
    ++t_depth;
}

void LogDeferral::leave() {
    if (t_depth == 0 || --t_depth != 0) {
        return;
    }
    // The sink may log again, and what it holds back then is handed on by its own leave. Records
    // that follow this thread's earlier ones at a sink's own thread go there too (Logger::log).
    while (!t_held.empty()) {
        std::vector<LogRecord> records;
        records.swap(t_held);
        for (const LogRecord& record : records) {
            try {
                if (!Logger::to_follower(record)) {
                    Logger::get_sink()(&record, 1);
                }
            } catch (...) {
                // The thread is leaving a lock (a destructor, maybe): nothing may escape.
            }
        }
    }
}

bool LogDeferral::active() {
    return t_depth != 0;
}

bool LogDeferral::holding() {
    return !t_held.empty();
}

void LogDeferral::hold_back(const LogRecord* records, size_t count) {
    const size_t before = t_held.size();
    try {
        // Grown geometrically: a long stretch (a recovery resubscribing tens of thousands of
        // topics) holds each line at the same cost, not at the cost of copying all before it.
        if (t_held.capacity() < before + count) {
            t_held.reserve(std::max(before + count, 2 * t_held.capacity()));
        }
        for (size_t i = 0; i < count; ++i) {
            t_held.push_back(records[i]);
        }
    } catch (...) {
        t_held.erase(t_held.begin() + static_cast<std::ptrdiff_t>(before), t_held.end());
        throw;
    }
}

}  // namespace zarn
