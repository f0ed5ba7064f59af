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
    // Each type with the values it carries (get_value; flags are "1" or "0"). An operation's
    // event carries the values of its request however the operation ended: answered, refused,
    // timed out, or ended by disconnect while it waited its turn.
    enum EventType : std::int32_t {
        STOP = 0,  // none
        // HOST, USER, SERIAL, KEYID, COUNTER, PATH as given; KEY always "****"; FORCEINPUT.
        AUTHENTICATE = 1,
        // A notice. CONNECTED: "1" once every channel in use is connected (a data port's while
        // a subscription uses it), "0" when that ends. It tells of the connections, not of the
        // session: a server back on the same ports after a restart has forgotten the session,
        // and the "1" of the channels reconnecting to it comes before the recovery's "0" and
        // "1"; CONNECTION_RECOVERY says when a lost session is back. With "0", NOTCONNECTED: the
        // channels in use that are not connected as the event is made, separated by "; ", each as
        // a connect that times out names it, with its address, where its endpoint came from and
        // why (no host name is looked up for it); absent when they have connected again by then.
        // The channels of a server that went away go down one after another: when a channel in
        // use loses its connection after a "0" that did not name it, a further "0" follows and
        // names every channel in use that is then not connected (so the last one names all that
        // are down).
        CONNECTION_CHANGED = 2,
        // A notice: the end of the recovery of a lost session, one per recovery however many
        // times its steps failed and were retried (those retries raise no event; the log says
        // each). LASTHEARTBEAT: when the last message came from the broadcast server's control
        // channel, read as the event is made (after a successful recovery, the recovery's own last
        // answer), in milliseconds since 1970 (UTC), "0" when none came. Code 7 lists the failed
        // resubscriptions (subscribe to them again) or says the recovery was cancelled; code 13:
        // the one-time-password service refused the credentials, and recovery waits for the
        // application to authenticate.
        CONNECTION_RECOVERY = 3,
        CONNECT = 4,     // none; connect_async reports once the connection is under way
        DISCONNECT = 5,  // none
        LOGIN = 6,       // REQUESTFILES
        // TOPIC (upper case, ending in "|"), SNAPSHOTMODE, DATAMODE ("0" real time, "1"
        // delayed, "2" canned). Code 15: a notice of an answer that no request waited for.
        SUBSCRIBE = 7,
        // TOPIC. Code 16: a notice that the server ended the subscription by itself; its data
        // stops until the application unsubscribes and subscribes again.
        UNSUBSCRIBE = 8,
        REQUEST_FILE = 9,  // FILENAME; CONTENTS (the file's text) on success
        // A notice: the end of a subscription's snapshot or of a request_snapshot. TOPIC;
        // SNAPSHOTCOUNT, the snapshot records queued for the callbacks.
        SNAPSHOT_COMPLETE = 10,
        // TOPIC (as given), START, END (as given), DATAMODE. Success: the server accepted the
        // recovery; its data follows.
        RECOVER = 11,
        // A notice: the end of a recovery. TOPIC; MESSAGECOUNT, the records queued for the
        // callbacks registered for RECOVERY.
        RECOVERY_COMPLETE = 12,
        // TOPIC (as given), DATAMODE. Success: the server accepted the request; its data
        // follows.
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
