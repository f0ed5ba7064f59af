#pragma once

#include <mutex>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace yrd {

// Random version-4 UUIDs from the operating system's random source; one generator may be
// shared by several threads.
class LockingUuidGenerator {
public:
    LockingUuidGenerator() = default;
    LockingUuidGenerator(const LockingUuidGenerator&) = delete;
    LockingUuidGenerator& operator=(const LockingUuidGenerator&) = delete;

    // Throws boost::uuids::entropy_error when the random source fails.
    boost::uuids::uuid generate();
    // The 36-character lower-case text form of a new UUID.
    std::string generateString();

private:
    std::mutex mutex_;
};

}  // namespace yrd
