// Feeds arbitrary bytes to the keyed string message's deserialize, into an empty message and
// appended to one that holds pairs already. Whatever it keeps (all of an accepted input, or the
// records before a damaged one) serializes into exactly size() bytes and reads back to the same
// pairs in the same order.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "md/MD_StringMessage.h"

namespace {

std::string rendered(const MD::MD_StringMessage& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

void check(const MD::MD_StringMessage& m) {
    const uint8_t guard = 0xA5;
    std::vector<uint8_t> out(m.size() + 1, guard);
    if (!m.serialize(out.data()) || out[m.size()] != guard) {
        __builtin_trap();
    }
    MD::MD_StringMessage back;
    if (!back.deserialize(out.data(), m.size(), false) || back.size() != m.size() ||
        back.count() != m.count()) {
        __builtin_trap();
    }
    std::vector<std::string> keys, backKeys;
    m.get_keys(keys);
    back.get_keys(backKeys);
    if (keys != backKeys || rendered(back) != rendered(m)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const bool append : {false, true}) {
        MD::MD_StringMessage m;
        m.set("seed", "value");
        m.set("A", "");
        const bool accepted = m.deserialize(data, size, append);
        if (accepted && !append && size == 0 && m.count() != 0) {
            __builtin_trap();
        }
        check(m);
    }
    return 0;
}
