#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zmq_addon.hpp>

// One-time topics are the access tokens the server grants for a subscription, a snapshot or a
// recovery: the 36-character text of a UUID. They travel in requests, responses and record
// topics ("<one-time topic>|<topic>"), and a log shows only their first characters.

namespace Norvane::Quessel {

// The length of a one-time topic; a record topic carries one separator after it.
constexpr size_t ONE_TIME_TOPIC_LENGTH = 36;

// True when `text` holds at `at` the text form of a UUID: 8-4-4-4-12 hexadecimal digits of
// either case, separated by hyphens.
bool is_uuid_text_at(std::string_view text, size_t at);

// The first 8 characters followed by "...", or the whole text when it is no longer than that;
// escaped as zarn::printable escapes outside text for the log.
std::string token_prefix(std::string_view one_time_topic);

// `text` with every UUID-shaped run cut to its token_prefix.
std::string redact_tokens(std::string_view text);

// A multipart for the log, one line per frame as cppzmq prints it ("\n[size] ", then the bytes
// as text, or as hexadecimal when not all are printable, or "... (too big to print)" from 1000
// bytes), with every UUID-shaped run of a text frame cut to its prefix. The frame at
// `token_frame`, when there is one, holds a token whatever its form and shows only its prefix.
std::string describe_frames(const zmq::multipart_t& message, size_t token_frame = SIZE_MAX);

}  // namespace Norvane::Quessel
