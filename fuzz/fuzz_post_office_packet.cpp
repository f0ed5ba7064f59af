// Feeds arbitrary bytes to the host-local bus's packet decoder, as the bus's reader does with
// every datagram it receives. A datagram that decodes must hold exactly six whole fields within
// 5000 bytes: it re-encodes to the same length and decodes again to the same packet.
#include <climits>
#include <cstdint>
#include <cstring>

#include "zarn/zarn_Log.h"
#include "zarn/zarn_PostOffice.h"

namespace {

void discard(const zarn::LogRecord*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (zarn::Logger::set_sink(&discard), true);
    (void)quiet;
    using zarn::PostOffice;
    // The reader never hands over more than its buffer holds; larger inputs are still refused
    // by the decoder's own bound.
    const int length = size > 65536 ? 65536 : static_cast<int>(size);
    PostOffice::Packet packet;
    if (PostOffice::decode(packet, data, length) != 0) {
        return 0;
    }
    if (size > static_cast<size_t>(PostOffice::MAX_DATAGRAM)) {
        __builtin_trap();
    }
    char buffer[PostOffice::MAX_DATAGRAM];
    int encoded = 0;
    if (PostOffice::encode(packet, buffer, sizeof buffer, &encoded) != 0 ||
        encoded != static_cast<int>(size)) {
        __builtin_trap();
    }
    PostOffice::Packet again;
    if (PostOffice::decode(again, reinterpret_cast<const unsigned char*>(buffer), encoded) != 0 ||
        !(again == packet)) {
        __builtin_trap();
    }
    return 0;
}
