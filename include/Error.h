#pragma once

#include <cstdint>
#include <string>

#include "nvqqx_Export.h"

namespace Norvane {
namespace Quessel {

// Result of every operation: a code and a description. Success is a code of 0
// with an empty description (Error::NoError); anything else is a failure.
class NVQQX_API Error {
public:
    // Any 32-bit value received from a component is kept as it is, so the
    // enumeration has a fixed underlying type and gaps in its numbering.
    // What each code means, and whether the same call is worth repeating (README: Errors).
    enum ErrorCode : std::int32_t {
        // With an empty text: success. With a text: replay mode's answer for an operation it
        // does not carry out.
        SUCCESS = 0,
        // A component of the library did not understand a request: a fault inside it; no retry.
        UNKNOWN_REQUEST = 1,
        // No callback for that prefix and source or socket; the server has no such file.
        NOT_FOUND = 3,
        ALREADY_EXISTS = 5,  // a pending or active subscription for the topic exists already
        // The consumer is shutting down; the log-in was refused; a snapshot or recovery ended
        // short or with the server's error (a snapshot again: request_snapshot); the key
        // exchange, a decryption or a step inside the library failed.
        OPERATION_FAILED = 7,
        // Not allowed now (the session's state, a synchronous call on a library thread, a bad
        // argument), an invalid answer from the authentication server, or a request the
        // server refused (REQUEST_FAIL_...): retry only after correcting the call.
        INVALID = 8,
        FILE_DESCRIPTOR_FAILED = 9,  // no notification socket could be opened
        // A connection could not be made or broke (authentication server, channels, the server
        // ending the session): worth retrying; a lost session is recovered by itself.
        CONNECTION_ERROR = 10,
        // A service or the server refused (one-time password or session service, a
        // subscription, a recovery or snapshot, a log-out), or a log file could not be opened.
        // Refused credentials: resynchronise the key and counter (force_input) before retrying.
        EXTERNAL_ERROR = 13,
        // No answer within timeout_sec() ("Timed out in " and the operation; what connect waited
        // for, the data, recovery or snapshot endpoint that did not connect, the control
        // endpoint or the authentication service that did not answer): worth retrying.
        TIMEOUT = 14,
        // Notices: an answer no request waited for (the subscription stays); the server ended a
        // subscription by itself (it is not subscribed any more, nor restored by a later
        // connection recovery: subscribe again).
        UNSOLICITED_SUBSCRIBE_RESPONSE = 15,
        UNSOLICITED_UNSUBSCRIBE_RESPONSE = 16
    };

    // Code 0, empty description: the value every result is compared with.
    static const Error NoError;

    Error();
    Error(ErrorCode code, const std::string& description);
    Error(const Error& other);
    Error& operator=(const Error& other);
    ~Error();

    ErrorCode code() const;
    const std::string& description() const;

    // Equal only when both the codes and the descriptions (byte for byte) are.
    bool operator==(const Error& other) const;
    bool operator!=(const Error& other) const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Quessel
}  // namespace Norvane
