/*
 * Checks the integer settings of a QXConsumerOptions against a table of limits, reading each
 * through its getter. The first set value outside its range is logged and thrown as
 * std::invalid_argument; otherwise the options come back unchanged.
 */
#include "api/OptionRanges.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "zarn/zarn_Log.h"

namespace Norvane {
namespace Quessel {

constexpr int OptionRanges::kMaxWorkerCount;
constexpr int OptionRanges::kMaxHeartbeatTtlMs;

const QXConsumerOptions& OptionRanges::check(const QXConsumerOptions& options) {
    using Getter = bool (QXConsumerOptions::*)(int&) const;
    // The bounds are inclusive. The text in range repeats them for the message, so change both
    // together.
    const struct {
        Getter get;
        const char* setter;
        int low;
        int high;
        std::string range;
    } ranges[] = {
        {&QXConsumerOptions::get_worker_count, "set_worker_count", INT_MIN, kMaxWorkerCount,
         "at most " + std::to_string(kMaxWorkerCount) + " (0 or less gives 1 worker)"},
        {&QXConsumerOptions::get_high_watermark, "set_high_watermark", 0, INT_MAX,
         "0 (no limit) to 2147483647 messages"},
        {&QXConsumerOptions::get_data_channel_heartbeat_interval,
         "set_data_channel_heartbeat_interval", 0, INT_MAX, "0 (no heartbeats) to 2147483647 ms"},
        {&QXConsumerOptions::get_data_channel_heartbeat_timeout,
         "set_data_channel_heartbeat_timeout", 0, INT_MAX, "0 (none) to 2147483647 ms"},
        {&QXConsumerOptions::get_data_channel_heartbeat_ttl, "set_data_channel_heartbeat_ttl", 0,
         kMaxHeartbeatTtlMs, "0 (none) to " + std::to_string(kMaxHeartbeatTtlMs) + " ms"},
    };
    for (const auto& option : ranges) {
        int value = 0;
        // The getter returns false for an unset option, which is then skipped. A worker count of
        // -3 passes because its low bound is INT_MIN, while a high watermark of -1 throws.
        if ((options.*option.get)(value) && (value < option.low || value > option.high)) {
            const std::string reason = std::string("QXConsumerOptions::") + option.setter + "(" +
                                       std::to_string(value) + ") is out of range: " + option.range;
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to create the consumer: " << reason);
            throw std::invalid_argument(reason);
        }
    }
    // This is the caller's own object, not a copy, so the reference lasts only as long as that
    // object.
    return options;
}

}  // namespace Quessel
}  // namespace Norvane
