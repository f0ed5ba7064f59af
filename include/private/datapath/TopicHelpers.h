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

// Why the application's topic (or topic prefix: `what` names which) cannot be used, or empty
// when it can. A topic goes to the server as a C string and into the log: a NUL would cut it to a
// broader topic (a whole market), and a line end or an escape sequence would forge log lines. So
// none may hold a control character: C0 (NUL included), DEL, or C1 in its UTF-8 form (U+0080 to
// U+009F). The text names the first one, as a code point, and where it is: "Invalid topic
// '8|FX|\x00XX|': it holds the control character U+0000 at offset 5", the topic escaped and cut.
std::string topic_fault(std::string_view topic, const char* what = "topic");

}  // namespace Quessel
}  // namespace Norvane
