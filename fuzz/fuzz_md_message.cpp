// Feeds arbitrary bytes to MD_Message::createFromBytes, then reads, iterates,
// prints, copies, updates and erases every field found. Any read or write
// outside the message's buffer shows up under AddressSanitizer.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/MD_Variant.h"

namespace {

volatile unsigned sink;

void consume(const char* p, size_t n) {
    unsigned acc = 0;
    for (size_t i = 0; i < n; ++i) acc += static_cast<unsigned char>(p[i]);
    sink = acc;
}

void readAll(const MD::MD_Message& msg, unsigned short id) {
    unsigned char type = 0;
    unsigned int size = 0;
    try {
        if (const char* raw = msg.getRaw(id, type, size)) consume(raw, size);
    } catch (const std::domain_error&) {
        // mInt asks the dictionary for the type of the id; an unknown id throws.
    }
    char c;
    int i;
    long long ll;
    float f;
    double d;
    MD::MD_Message::String s;
    MD::MD_Message::Buffer b;
    MD::MD_DateTime dt;
    MD::MD_EpochNS ns;
    std::string str;
    msg.get(id, c);
    msg.get(id, i);
    msg.get(id, ll);
    msg.get(id, f);
    msg.get(id, d);
    if (msg.get(id, s)) consume(s.data, s.length);
    if (msg.get(id, b)) consume(b.data, b.length);
    msg.get(id, dt);
    msg.get(id, ns);
    msg.getString(id, str);
    MD::MD_Variant v;
    msg.get(id, v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MD::MD_FieldMap::reload_text(FUZZ_DATA_DIR "/field_map.txt");
    // The stripped-field reports go to stderr; keep the fuzzer's output readable.
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto msg = MD::MD_Message::createFromBytes(data, static_cast<unsigned int>(size));
    if (!msg) return 0;

    std::vector<unsigned short> ids;
    msg->get_field_ids(ids);
    for (unsigned short id : ids) readAll(*msg, id);

    for (auto it = msg->begin(); it != msg->end(); ++it) sink = it->first;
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
        if (msg->get(id, v)) msg->update(id, v);
        msg->update(id, seed);
        msg->update(id, static_cast<char>(seed));
        msg->update(id, static_cast<double>(seed));
        msg->updateString(id, "x");
        readAll(*msg, id);
    }

    // Erase from the copy field by field, then the rest in one call.
    if (!ids.empty()) copy->erase(ids.front());
    copy->erase(std::vector<unsigned short>(ids.begin(), ids.end()));
    for (unsigned short id : ids) readAll(*copy, id);

    auto moved = msg->extract();
    msg->fromBytes(reinterpret_cast<const unsigned char*>(moved->data()), moved->size());
    return 0;
}
