/*
 * Splits a topic of the form number|second|third|fourth and looks for control characters in a
 * topic. parse_topic_view parses without copying, so its text parts point into the caller's
 * buffer; both parse_topic overloads go through it and return owned strings. Three '|' are needed
 * for ok, yet the number is already set when later parts are missing.
 */
#include "datapath/TopicHelpers.h"

#include <cstdio>
#include <cstring>

#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Position of the first c in [from, end), or end.
size_t find_from(const char* data, size_t from, size_t end, char c) {
    // A '|' that is the last character makes the next search start at end, which reads as not
    // found.
    if (from >= end) {
        return end;
    }
    const void* hit = std::memchr(data + from, c, end - from);
    return hit == nullptr ? end : static_cast<size_t>(static_cast<const char*>(hit) - data);
}

}  // namespace

// For "A.12|X|Y|Z" the bars are at 4, 6 and 8 and end is 10: the number is read from offset 2 as
// 12, and the fourth part is the character at 9.
TopicView parse_topic_view(const char* data, size_t size) {
    TopicView result;
    if (data == nullptr) {
        return result;
    }
    // The topic is read as a NUL-terminated text: nothing past a NUL belongs to it.
    const void* nul = std::memchr(data, '\0', size);
    const size_t end =
        nul == nullptr ? size : static_cast<size_t>(static_cast<const char*>(nul) - data);

    const size_t bar1 = find_from(data, 0, end, '|');
    if (bar1 == end) {
        return result;
    }

    // The number part: from the start, or after the first '.' when the topic does not start
    // with a digit. A '.' beyond the first '|' leaves the number part empty.
    size_t start = 0;
    // data[0] exists here, since a '|' was found before end.
    if (!is_digit(data[0])) {
        const size_t dot = find_from(data, 0, end, '.');
        if (dot != end) {
            start = dot < bar1 ? dot + 1 : bar1;
        }
    }
    while (start < bar1 && is_space(data[start])) {
        ++start;
    }
    if (start < bar1 && (data[start] == '-' || data[start] == '+')) {
        const bool negative = data[start] == '-';
        const uint32_t magnitude =
            static_cast<uint32_t>(zarn::fast_atoi(data + start + 1, bar1 - start - 1));
        // Unsigned negation cannot overflow: for -5, 0u - 5 is 4294967291, which converts back to
        // -5.
        result.number = static_cast<int>(negative ? 0u - magnitude : magnitude);
    } else {
        result.number = zarn::fast_atoi(data + start, bar1 - start);
    }

    const size_t bar2 = find_from(data, bar1 + 1, end, '|');
    if (bar2 == end) {
        return result;
    }
    const size_t bar3 = find_from(data, bar2 + 1, end, '|');
    if (bar3 == end) {
        return result;
    }
    const size_t bar4 = find_from(data, bar3 + 1, end, '|');
    // Set only once all three bars are found; text after a fourth '|' is ignored.
    result.second = std::string_view(data + bar1 + 1, bar2 - bar1 - 1);
    result.third = std::string_view(data + bar2 + 1, bar3 - bar2 - 1);
    result.fourth = std::string_view(data + bar3 + 1, bar4 - bar3 - 1);
    result.ok = true;
    return result;
}

ParsedTopic parse_topic(const char* data, size_t size) {
    const TopicView view = parse_topic_view(data, size);
    ParsedTopic result;
    result.ok = view.ok;
    result.number = view.number;
    result.second.assign(view.second.data(), view.second.size());
    result.third.assign(view.third.data(), view.third.size());
    result.fourth.assign(view.fourth.data(), view.fourth.size());
    return result;
}

ParsedTopic parse_topic(const std::string& topic) {
    return parse_topic(topic.data(), topic.size());
}

std::string topic_fault(std::string_view topic, const char* what) {
    for (size_t i = 0; i < topic.size(); ++i) {
        const auto byte = static_cast<unsigned char>(topic[i]);
        unsigned code_point = byte;
        if (byte == 0xC2 && i + 1 < topic.size()) {
            code_point = static_cast<unsigned char>(topic[i + 1]);  // U+0080 to U+00BF
            // Only the 0xC2 is passed over: the next round checks the following byte by itself, so
            // C2 0A is still reported, as U+000A.
            if (code_point < 0x80 || code_point > 0x9F) {
                continue;
            }
        } else if (byte >= 0x20 && byte != 0x7F) {
            continue;
        }
        // Room for "U+", four digits and the NUL, as code_point stays below 0x100.
        char name[8];
        std::snprintf(name, sizeof name, "U+%04X", code_point);
        return std::string("Invalid ") + what + " '" + zarn::printable_excerpt(topic) +
               "': it holds the control character " + name + " at offset " + std::to_string(i);
    }
    return std::string();
}

}  // namespace Quessel
}  // namespace Norvane
