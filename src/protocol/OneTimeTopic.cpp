/*
 * Renders message frames as printable text while shortening one-time topics to a short prefix.
 * describe_frames shortens the frame it is told holds a token, and passes other text frames
 * through redact_tokens, which finds tokens by their UUID shape.
 */
#include "protocol/OneTimeTopic.h"

#include <cstdio>

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

namespace {

constexpr size_t kTokenShown = 8;
constexpr size_t kTooBigToPrint = 1000;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_text(std::string_view bytes) {
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u > 126) {
            return false;
        }
    }
    return true;
}

void append_hex(std::string& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    for (const char c : bytes) {
        // Unsigned, so that a byte such as 0xff shifts to index 15 and not to a negative one.
        const auto u = static_cast<unsigned char>(c);
        out += digits[u >> 4];
        out += digits[u & 0x0f];
    }
}

}  // namespace

bool is_uuid_text_at(std::string_view text, size_t at) {
    // The first test keeps the unsigned subtraction from wrapping.
    if (at > text.size() || text.size() - at < ONE_TIME_TOPIC_LENGTH) {
        return false;
    }
    for (size_t i = 0; i < ONE_TIME_TOPIC_LENGTH; ++i) {
        const char c = text[at + i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !is_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

std::string token_prefix(std::string_view one_time_topic) {
    // A one-time topic comes from the server: shown escaped, as any received text.
    if (one_time_topic.size() <= kTokenShown) {
        return zarn::printable(one_time_topic);
    }
    return zarn::printable(one_time_topic.substr(0, kTokenShown)) + "...";
}

std::string redact_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Moves one character at a time, so a token is found at any offset: "t=" before a UUID
    // starting 1b4e28ba gives "t=1b4e28ba...".
    for (size_t i = 0; i < text.size();) {
        if (is_uuid_text_at(text, i)) {
            out += token_prefix(text.substr(i, ONE_TIME_TOPIC_LENGTH));
            i += ONE_TIME_TOPIC_LENGTH;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// A token_frame past the last index means no frame is treated as a token.
std::string describe_frames(const zmq::multipart_t& message, size_t token_frame) {
    std::string out;
    for (size_t f = 0; f < message.size(); ++f) {
        const zmq::message_t& frame = message[f];
        const std::string_view bytes(static_cast<const char*>(frame.data()), frame.size());
        char size[24];
        // Pads to three digits: 5 prints as 005, while 1234 keeps all four.
        std::snprintf(size, sizeof(size), "%03zu", frame.size());
        out += "\n[";
        out += size;
        out += "] ";
        // Tested before size and content, so a token frame is cut whatever it holds.
        if (f == token_frame) {
            const std::string_view shown = bytes.substr(0, kTokenShown);
            if (is_text(shown)) {
                out += shown;
            } else {
                append_hex(out, shown);
            }
            if (shown.size() < bytes.size()) {
                out += "...";
            }
        } else if (frame.size() >= kTooBigToPrint) {
            out += "... (too big to print)";
        } else if (is_text(bytes)) {
            out += redact_tokens(bytes);
        } else {
            append_hex(out, bytes);
        }
    }
    return out;
}

}  // namespace Norvane::Quessel
