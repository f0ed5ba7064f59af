#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Error.h"
#include "nvqqx_Export.h"

namespace boost {
namespace uuids {
struct uuid;
}  // namespace uuids
}  // namespace boost

namespace Norvane {
namespace Quessel {

class Event;

// The event callback of an asynchronous command and the closure pointer that
// goes back to it; both are taken when the command is submitted.
struct EventHandler {
    void (*callback)(const Event& event, void* closure) = nullptr;
    void* closure = nullptr;
};

// Outcome of an asynchronous operation, or a notice raised by the library,
// handed to the application's event callback.
class NVQQX_API Event {
public:
    enum EventType : std::int32_t {
        STOP = 0,
        AUTHENTICATE = 1,
        CONNECTION_CHANGED = 2,
        CONNECTION_RECOVERY = 3,
        CONNECT = 4,
        DISCONNECT = 5,
        LOGIN = 6,
        SUBSCRIBE = 7,
        UNSUBSCRIBE = 8,
        REQUEST_FILE = 9,
        SNAPSHOT_COMPLETE = 10,
        RECOVER = 11,
        RECOVERY_COMPLETE = 12,
        REQUEST_SNAPSHOT = 13
    };

    // Type STOP, no error, no values, empty texts, nil request id, no callback.
    Event();
    Event(const Event& other);
    Event& operator=(const Event& other);
    ~Event();

    EventType type() const;
    const Error& error() const;
    // "KEY: value" pairs in key order, separated by ", ".
    const std::string& all_values() const;
    // The request id in its 36-character lower-case text form.
    const std::string& id() const;

    // Keys are compared in upper case: "topic", "Topic" and "TOPIC" are one key.
    // A missing key gives an empty string that stays valid for the process.
    const std::string& get_value(const std::string& key) const;
    bool has_value(const std::string& key) const;

    // The name of a type, or its decimal value when it has none.
    static std::string to_string(EventType type);

    // Used by the engine: fills a default-constructed event from a completed
    // command, and calls the callback stored with it (if any).
    void init(EventType type, const boost::uuids::uuid& request_id, const Error& error,
              const std::map<std::string, std::string>& values, const EventHandler& handler);
    void invoke_callback() const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Quessel
}  // namespace Norvane
