// Feeds arbitrary bytes to MD_Message::createFromBytes, then reads, iterates,
// prints, copies, updates and erases every field found. Any read or write
// outside the message's buffer shows up under AddressSanitizer.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "MessageReads.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/MD_Variant.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MD::MD_FieldMap::reload_text(FUZZ_DATA_DIR "/field_map.txt");
    // The stripped-field reports go to stderr; keep the fuzzer's output readable.
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto msg = MD::MD_Message::createFromBytes(data, static_cast<unsigned int>(size));
    if (!msg)
        return 0;

    std::vector<unsigned short> ids;
    msg->get_field_ids(ids);
    for (unsigned short id : ids)
        message_fuzz::read_field(*msg, id);

    for (auto it = msg->begin(); it != msg->end(); ++it)
        message_fuzz::g_sink = it->first;
    std::ostringstream printed;
    printed << *msg;

    auto copy = msg->clone();
    auto other = MD::MD_Message::createFromPB(MD::PB_ITER_MAP);
    other->copyMsg(*msg);

    // Updates with values of the field's own size write in place; others move
    // the field to the end. Both must stay inside the buffer.
    const int seed = size > 4 ? static_cast<int>(data[size - 1]) * 1000 : 7;
    for (unsigned short id : ids) {
        MD::MD_Variant v;
        if (msg->get(id, v))
            msg->update(id, v);
        msg->update(id, seed);
        msg->update(id, static_cast<char>(seed));
        msg->update(id, static_cast<double>(seed));
        msg->updateString(id, "x");
        message_fuzz::read_field(*msg, id);
    }

    // Erase from the copy field by field, then the rest in one call.
    if (!ids.empty())
        copy->erase(ids.front());
    copy->erase(std::vector<unsigned short>(ids.begin(), ids.end()));
    for (unsigned short id : ids)
        message_fuzz::read_field(*copy, id);

    auto moved = msg->extract();
    msg->fromBytes(reinterpret_cast<const unsigned char*>(moved->data()), moved->size());
    return 0;
}
