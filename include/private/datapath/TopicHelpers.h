#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Helpers that read the parts of a received topic. A topic is outside input: every part is
// bounded by the topic's own bytes (read up to its first NUL, if any).
//
// Topic layout: "<number>|<second>|<iso code>|<vendor symbol>[|ignored...]". The number part
// may carry a prefix up to a '.', skipped when the topic does not start with a digit.

namespace Norvane {
namespace Quessel {

// Message fields that set_topic_fields fills from a topic.
constexpr unsigned short TOPIC_NUMBER_FIELD = 4;
constexpr unsigned short TOPIC_SECOND_FIELD = 13129;
constexpr unsigned short TOPIC_VENDOR_SYMBOL_FIELD = 1010;  // VENDOR_SYMBOL
constexpr unsigned short TOPIC_ISO_CODE_FIELD = 17;         // ISO_CODE

// The parts of a topic. `number` is filled even when a later part is missing (ok false).
struct ParsedTopic {
    bool ok = false;
    int number = 0;
    std::string second;
    std::string third;   // the ISO code
    std::string fourth;  // the vendor symbol
};

// The same parts as views into the parsed bytes (valid while those bytes are), for callers that
// copy them straight into a message without allocating.
struct TopicView {
    bool ok = false;
    int number = 0;
    std::string_view second;
    std::string_view third;
    std::string_view fourth;
};

// Parses `topic` as described above. A topic without three '|' gives ok == false. A topic
// that does not start with a digit and whose first '.' lies after its first '|' has an empty
// number part (number 0). The number part is read with zarn::fast_atoi.
ParsedTopic parse_topic(const std::string& topic);
ParsedTopic parse_topic(const char* data, size_t size);
TopicView parse_topic_view(const char* data, size_t size);

}  // namespace Quessel
}  // namespace Norvane
