#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small functions on 8-bit text, used by the logger's commands, the post office and the topic
// parser of the data path.

namespace zarn {

// "false" or "no" -> false, "true" or "yes" -> true (in any case); anything else -> whether its
// leading decimal number is not 0 (so empty or non-numeric text is false).
bool parse_bool(const std::string& text);

// Compares without regard to case: negative, 0 or positive.
int stricmp(const std::string& a, const std::string& b);

// Appends the pieces of text between separators (and the piece after the last) to out, in order.
// With trim each piece loses white space at both ends; with skip_empty a piece that is empty
// (after trimming) is not appended. Returns the number appended.
size_t split(const std::string& text, char separator, bool trim, bool skip_empty,
             std::vector<std::string>& out);

// Removes white space at the end, then at the start.
void trim(std::string& text);

void to_upper(std::string& text);
void to_lower(std::string& text);

// Past the leading white space of text.
const char* skip_space(const char* text);
// To the first white-space character of text, or its end.
const char* skip_word(const char* text);

// Decimal text of value.
std::string to_string(uint32_t value);

// Outside text (received, read from a file) as a log line may quote it: every control character
// and DEL becomes \n, \r, \t or \xNN, and a backslash becomes two, so that the text can start
// no line and send no control sequence of its own. So do the C1 controls U+0080 to U+009F (which
// a terminal takes as ESC sequences), each as its two bytes ("\xc2\x9b"), and every byte that is
// part of no well-formed UTF-8 character (a lone byte, an overlong form, a surrogate, a character
// cut short), each alone ("\x9b"): every byte can be told back from the result. Printable ASCII
// and UTF-8 characters from U+00A0 up stay as they are.
std::string printable(std::string_view text);

// Text escaped already, as printable or printable_excerpt escape outside text, among words of the
// library's own (an error's description), as a log line quotes it: as it is, so that the line
// shows what the error holds and what was escaped once is not escaped again. Anything in it that
// is still a control character (C0, DEL, C1) or no UTF-8 is escaped as printable escapes it, so
// that no such text can start a line or send a control sequence either; only its backslashes are
// left as they are. For text that is escaped already, and for it alone: outside text goes
// through printable or printable_excerpt.
std::string printable_escaped(std::string_view text);

// How much of outside text an error or a log line quotes: enough for a message, not a page.
constexpr size_t kExcerptLimit = 200;
// Text a peer sent (a server's answer, its error member) as an error or a log line quotes it:
// escaped as printable escapes it, and beyond kExcerptLimit bytes cut there (never inside a UTF-8
// character as printable reads them, so a character across the limit goes whole) and followed by
// "...". Whatever the text, the result is well-formed UTF-8 that holds no control character (C0,
// DEL or C1) and is at most 4 * kExcerptLimit + 3 characters long (every byte escaped as \xNN).
// Every such text goes through here, so that what a peer sends is told the same way wherever it
// is told.
std::string printable_excerpt(std::string_view text);

// Fast number conversion of short decimal texts (topic numbers). Leading white space and '0'
// characters are skipped; up to 9 remaining characters are weighted by their decimal positions
// without checking that they are digits (computed modulo 2^32, so any bytes are safe); 10 or more
// go through the standard unsigned decimal conversion of at most their first 31 characters,
// which stops at the first non-digit. Never reads past length.
int fast_atoi(const char* text, size_t length);

}  // namespace zarn
