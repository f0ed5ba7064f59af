/*
 * Translates between UTF-8 bytes and 32-bit wide characters, one code point at a time. Both public
 * functions check their arguments through one helper, then loop over the input, adding up output
 * units and storing them only if an output area was given. Using one loop for both purposes keeps
 * the counted size equal to the written size for the same input. Bad text is replaced inside the
 * two code point helpers, so the loops fail only on a short area or, for narrow output, a total
 * beyond int.
 */
#include "platform/TextCodec.h"

#include <cstdint>

namespace ZUN {
namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes one code point starting at in[*pos] and advances *pos. An ill-formed sequence
// yields U+FFFD and consumes its longest valid prefix (at least one byte), so that the
// bytes after it are decoded on their own.
char32_t decodeUtf8(const unsigned char* in, int length, int* pos) {
    const int start = *pos;
    const unsigned char lead = in[start];
    if (lead < 0x80) {
        *pos = start + 1;
        return lead;
    }
    int needed = 0;
    char32_t cp = 0;
    // Allowed range of the second byte only. Some lead bytes narrow it below; later bytes take the
    // full 80 to BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, so they fall
    // to the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        *pos = start + 1;
        return kReplacement;
    }
    int next = start + 1;
    for (int k = 0; k < needed; ++k, ++next) {
        if (next >= length) {
            *pos = next;
            return kReplacement;
        }
        const unsigned char byte = in[next];
        const bool ok = k == 0 ? (byte >= low && byte <= high) : isContinuation(byte);
        // The offending byte is not consumed. For E2 82 41 the loop accepts 82 and stops at 41
        // with *pos at 2, and the next call decodes 41 as 'A'.
        if (!ok) {
            *pos = next;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC takes cp from 2 to 82 to 20AC, all in
        // hex.
        cp = (cp << 6) | (byte & 0x3F);
    }
    *pos = next;
    return cp;
}

// Writes the UTF-8 form of cp into buf (at least 4 bytes) and returns its length.
int encodeUtf8(std::uint32_t cp, unsigned char* buf) {
    // A negative wchar_t arrives here as a large unsigned value, so the upper limit catches it as
    // well.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacement;
    if (cp < 0x80) {
        buf[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    buf[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

bool badArguments(const void* in, int in_length, const void* out, int out_capacity, int* error) {
    // Null input is accepted with length 0, and a negative capacity is ignored when only counting.
    if (in_length < 0 || (in == nullptr && in_length > 0) || (out != nullptr && out_capacity < 0)) {
        if (error != nullptr)
            *error = kErrorInvalidParameter;
        return true;
    }
    return false;
}

}  // namespace

int wideToNarrow(const wchar_t* in, int in_length, char* out, int out_capacity, int* error) {
    if (badArguments(in, in_length, out, out_capacity, error))
        return 0;
    // Wider than int, so that adding up to four bytes cannot overflow before the limit check
    // below.
    long long produced = 0;
    for (int i = 0; i < in_length; ++i) {
        unsigned char buf[4];
        const int n = encodeUtf8(static_cast<std::uint32_t>(in[i]), buf);
        if (out != nullptr) {
            // Tested for the whole character, so a multi-byte sequence is never split. With room
            // for 3, 'a' fits, but a euro sign after it needs 1 + 3 = 4, so the call returns 0
            // with 'a' already written.
            if (produced + n > out_capacity) {
                if (error != nullptr)
                    *error = kErrorInsufficientBuffer;
                return 0;
            }
            for (int k = 0; k < n; ++k)
                out[produced + k] = static_cast<char>(buf[k]);
        }
        produced += n;
        // The count is an int, as the caller's lengths are.
        if (produced > 0x7FFFFFFF) {
            if (error != nullptr)
                *error = kErrorInsufficientBuffer;
            return 0;
        }
    }
    return static_cast<int>(produced);
}

int narrowToWide(const char* in, int in_length, wchar_t* out, int out_capacity, int* error) {
    if (badArguments(in, in_length, out, out_capacity, error))
        return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in);
    int produced = 0;
    int pos = 0;
    while (pos < in_length) {
        // Moves pos on by at least one byte even for bad input, so the loop ends.
        const char32_t cp = decodeUtf8(bytes, in_length, &pos);
        if (out != nullptr) {
            if (produced >= out_capacity) {
                if (error != nullptr)
                    *error = kErrorInsufficientBuffer;
                return 0;
            }
            out[produced] = static_cast<wchar_t>(cp);
        }
        ++produced;  // never more units than input bytes, so it fits in an int
    }
    return produced;
}

}  // namespace platform
}  // namespace ZUN
