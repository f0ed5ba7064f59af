#include "zarn/zarn_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace zarn {

namespace {

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The length of the UTF-8 character that starts at text[at] when it is whole and well formed: 1
// for ASCII, 2 to 4 for the rest; 0 when no such character starts there (a byte that cannot
// start one, a lead byte without all its continuation bytes, an overlong form, a surrogate, a
// value past U+10FFFF).
size_t utf8_length(std::string_view text, size_t at) {
    const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    // The second byte's range is narrower after some lead bytes: that is what rules out the
    // overlong forms, the surrogates and the values past U+10FFFF.
    size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// A backslash is doubled only when `backslashes` says so: text escaped already keeps its own.
void append_escaped_byte(std::string& out, unsigned char byte, bool backslashes) {
    static const char digits[] = "0123456789abcdef";
    switch (byte) {
        case '\\':
            out += backslashes ? "\\\\" : "\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            if (byte < 0x20 || byte >= 0x7f) {
                out += "\\x";
                out += digits[byte >> 4];
                out += digits[byte & 0x0f];
            } else {
                out += static_cast<char>(byte);
            }
    }
}

}  // namespace

bool parse_bool(const std::string& text) {
    if (stricmp(text, "false") == 0 || stricmp(text, "no") == 0) {
        return false;
    }
    if (stricmp(text, "true") == 0 || stricmp(text, "yes") == 0) {
        return true;
    }
    return std::strtol(text.c_str(), nullptr, 10) != 0;
}

int stricmp(const std::string& a, const std::string& b) {
    // Texts may hold NUL bytes: compare by length, not by terminator.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca - cb;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

size_t split(const std::string& text, char separator, bool trim_pieces, bool skip_empty,
             std::vector<std::string>& out) {
    size_t added = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        std::string piece =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (trim_pieces) {
            trim(piece);
        }
        if (!(skip_empty && piece.empty())) {
            out.push_back(std::move(piece));
            ++added;
        }
        if (end == std::string::npos) {
            return added;
        }
        start = end + 1;
    }
}

void trim(std::string& text) {
    size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) {
        --end;
    }
    text.erase(end);
    size_t start = 0;
    while (start < text.size() && is_space(text[start])) {
        ++start;
    }
    text.erase(0, start);
}

void to_upper(std::string& text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
}

void to_lower(std::string& text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

const char* skip_space(const char* text) {
    while (*text != '\0' && is_space(*text)) {
        ++text;
    }
    return text;
}

const char* skip_word(const char* text) {
    while (*text != '\0' && !is_space(*text)) {
        ++text;
    }
    return text;
}

std::string to_string(uint32_t value) {
    return std::to_string(value);
}

namespace {

// printable's escaping, with backslashes doubled or left as they are.
std::string escape(std::string_view text, bool backslashes) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_length(text, at);
        // U+0080 to U+009F, the C1 controls, are the two-byte characters after C2 80 to C2 9F.
        const bool c1 = length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
                        static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        if (length > 1 && !c1) {
            out.append(text.data() + at, length);
            at += length;
            continue;
        }
        // ASCII as it is or escaped, a C1 control as its two bytes (so that it reads otherwise
        // than the lone byte of the same value), and a byte of no character alone: the bytes
        // after it may start a character of their own.
        const size_t escaped = length == 0 ? 1 : length;
        for (size_t i = 0; i < escaped; ++i) {
            append_escaped_byte(out, static_cast<unsigned char>(text[at + i]), backslashes);
        }
        at += escaped;
    }
    return out;
}

}  // namespace

std::string printable(std::string_view text) {
    return escape(text, true);
}

std::string printable_escaped(std::string_view text) {
    return escape(text, false);
}

std::string printable_excerpt(std::string_view text) {
    if (text.size() <= kExcerptLimit) {
        return printable(text);
    }
    // Back to the start of a character that the cut would split, as printable reads characters:
    // its last bytes alone would be escaped as bytes of no character. A lead byte is never part of
    // the character before it, so printable starts a character where this finds one.
    size_t cut = kExcerptLimit;
    for (size_t back = 1; back <= 3; ++back) {
        if (utf8_length(text, kExcerptLimit - back) > back) {
            cut = kExcerptLimit - back;
            break;
        }
    }
    return printable(text.substr(0, cut)) + "...";
}

int fast_atoi(const char* text, size_t length) {
    size_t i = 0;
    while (i < length && (is_space(text[i]) || text[i] == '0')) {
        ++i;
    }
    const size_t n = length - i;
    if (n == 0) {
        return 0;
    }
    if (n <= 9) {
        // Unchecked positional sum, computed modulo 2^32 so that non-digits cannot overflow.
        uint32_t value = 0;
        for (; i < length; ++i) {
            value = value * 10u + static_cast<uint32_t>(static_cast<unsigned char>(text[i]) -
                                                        static_cast<unsigned char>('0'));
        }
        return static_cast<int>(value);
    }
    char buffer[32];
    const size_t copied = n < sizeof(buffer) - 1 ? n : sizeof(buffer) - 1;
    std::memcpy(buffer, text + i, copied);
    buffer[copied] = '\0';
    return static_cast<int>(static_cast<uint32_t>(std::strtoul(buffer, nullptr, 10)));
}

}  // namespace zarn
