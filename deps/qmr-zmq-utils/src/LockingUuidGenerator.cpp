/*
 * Makes UUIDs by filling 16 bytes from the system's random source and then fixing the version and
 * variant bits.
 */
#include "yrd/LockingUuidGenerator.h"

#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/SystemRandom.h"

namespace yrd {

boost::uuids::uuid LockingUuidGenerator::generate() {
    boost::uuids::uuid uuid{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int error = platform::fillSystemRandom(uuid.data, sizeof(uuid.data));
        if (error != 0) {
            throw boost::uuids::entropy_error(error, "getrandom");
        }
    }
    // Six random bits stay and the top two become 10: 0xFF gives 0xBF. In byte 6 below, 0xFF gives
    // 0x4F.
    uuid.data[8] = static_cast<uint8_t>((uuid.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
    uuid.data[6] = static_cast<uint8_t>((uuid.data[6] & 0x0F) | 0x40);  // version 4
    return uuid;
}

std::string LockingUuidGenerator::generateString() {
    return boost::uuids::to_string(generate());
}

LockingUuidGenerator& LockingUuidGenerator::process() {
    static LockingUuidGenerator* const generator = new LockingUuidGenerator;
    return *generator;
}

void LockingUuidGenerator::beforeFork() {
    process().mutex_.lock();
}

void LockingUuidGenerator::afterForkInParent() {
    process().mutex_.unlock();
}

// The child's one thread is the copy of the thread that locked in beforeFork, so it may unlock.
void LockingUuidGenerator::afterForkInChild() {
    process().mutex_.unlock();
}

}  // namespace yrd
