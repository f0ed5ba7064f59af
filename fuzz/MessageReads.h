// How the fuzz targets read a decoded message: every field every way there is, with what was
// read folded into a sink the optimiser cannot drop, so that a read outside a buffer shows up
// under AddressSanitizer.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "md/MD_Message.h"
#include "md/MD_Variant.h"

namespace message_fuzz {

inline volatile unsigned g_sink;

inline void consume(const char* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<unsigned char>(p[i]);
    g_sink = sum;
}

// Reads a field every way there is.
inline void read_field(const MD::MD_Message& message, unsigned short id) {
    unsigned char type = 0;
    unsigned int size = 0;
    try {
        if (const char* raw = message.getRaw(id, type, size))
            consume(raw, size);
    } catch (const std::domain_error&) {
        // mInt asks the dictionary for the type of the id: an unknown id throws.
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
    std::string text;
    MD::MD_Variant v;
    message.get(id, c);
    message.get(id, i);
    message.get(id, ll);
    message.get(id, f);
    message.get(id, d);
    if (message.get(id, s))
        consume(s.data, s.length);
    if (message.get(id, b))
        consume(b.data, b.length);
    message.get(id, dt);
    message.get(id, ns);
    message.getString(id, text);
    message.get(id, v);
    g_sink = message.exists(id);
}

}  // namespace message_fuzz
