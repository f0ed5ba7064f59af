#pragma once

#include <cstdint>
#include <string>

#include "nvqqx_Export.h"

namespace MD {
class MD_Message;
}  // namespace MD

namespace Norvane {
namespace Quessel {

class Event;

// The application's entry point to one feed session.
class NVQQX_API QXConsumer {
public:
    // Where the data handed to a data callback comes from.
    enum DataSource : std::int32_t { MARKET_DATA = 0, RECOVERY = 1, OUT_OF_BAND_SNAPSHOT = 2 };

    // Data mode of a subscription, snapshot or recovery request.
    enum DataMode : std::int32_t { REAL_TIME = 0, DELAYED = 1, CANNED = 2 };

    // Whether a subscription starts with a snapshot of the topic.
    enum SnapshotMode : std::int32_t { NO_SNAPSHOT = 0, SNAPSHOT = 1 };

    // Called on the dispatching thread once per message; the message belongs to
    // the library and is valid only during the call.
    typedef void (*DataCallback)(const std::string& topic, MD::MD_Message& message, void* closure);

    // Called on the consumer's event thread with the outcome of an asynchronous operation (or a
    // notice) and the closure given with the callback; one event at a time, in completion order.
    typedef void (*EventCallback)(const Event& event, void* closure);
};

}  // namespace Quessel
}  // namespace Norvane
