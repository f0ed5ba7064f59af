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

    // The process-wide generator: the in-process addresses of pollers, monitors and decompressors,
    // and the request ids of every consumer. Never destroyed.
    static LockingUuidGenerator& process();
    // Around a fork of the process (registered, with every library's, where the program registers
    // its fork handlers): the process-wide generator's lock is held across the fork.
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

private:
    std::mutex mutex_;
};

}  // namespace yrd
