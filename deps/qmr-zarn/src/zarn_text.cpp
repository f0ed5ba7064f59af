#include "zarn/zarn_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace zarn {

namespace {

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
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

std::string printable(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

std::string printable_excerpt(std::string_view text) {
    if (text.size() <= kExcerptLimit) {
        return printable(text);
    }
    // Back to the start of a UTF-8 sequence that the cut would split: at most three bytes, so
    // that bytes which are no UTF-8 cost nothing more.
    size_t cut = kExcerptLimit;
    for (int back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut = kExcerptLimit;  // not a sequence: cut where the limit is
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
