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
    enum ErrorCode : std::int32_t {
        SUCCESS = 0,
        UNKNOWN_REQUEST = 1,
        NOT_FOUND = 3,
        ALREADY_EXISTS = 5,
        OPERATION_FAILED = 7,
        INVALID = 8,
        FILE_DESCRIPTOR_FAILED = 9,
        CONNECTION_ERROR = 10,
        EXTERNAL_ERROR = 13,
        TIMEOUT = 14,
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
