/*
 * Matches dot-separated subjects against wildcard patterns, one element at a time from the left.
 * An element starting with "*" stands for one subject element, and one starting with ">" or "+"
 * takes everything left. match_alternatives tries each "|"-separated pattern through subject_match
 * and stops at the first hit.
 */
#include "zarn/zarn_subject_match.h"

#include <cstring>
#include <string>

namespace zarn {

namespace {

bool is_rest_wildcard(char c) {
    return c == '>' || c == '+';
}

}  // namespace

bool subject_match(const char* s, const char* p) {
    for (;;) {
        if (*s == '\0' && *p == '\0') {
            return true;
        }
        const char* s_dot = std::strchr(s, '.');
        const char* p_dot = std::strchr(p, '.');
        if (s_dot != nullptr) {
            if (p_dot == nullptr) {
                // The pattern ends while the subject goes on: "a.b.c" passes "a.>" here but fails
                // "a.*".
                return is_rest_wildcard(*p);
            }
            if (is_rest_wildcard(*p)) {
                return true;
            }
            if (*p != '*') {
                const size_t len = static_cast<size_t>(s_dot - s);
                if (len != static_cast<size_t>(p_dot - p) || std::memcmp(s, p, len) != 0) {
                    return false;
                }
            }
            s = s_dot + 1;
            p = p_dot + 1;
            continue;
        }
        // The subject is at its last element.
        if (p_dot == nullptr) {
            return is_rest_wildcard(*p) || *p == '*' || std::strcmp(s, p) == 0;
        }
        // A following "+" element may match nothing, so the pattern's first element decides.
        if (p_dot[1] != '+') {
            // Subject "a" fails "a.>" and "a.b" here, while "a.+" goes on to compare "a" with "a".
            return false;
        }
        if (*p == '*') {
            return true;
        }
        const size_t len = static_cast<size_t>(p_dot - p);
        return std::strlen(s) == len && std::memcmp(s, p, len) == 0;
    }
}

bool match_alternatives(const char* text, const char* filter) {
    const char* piece = filter;
    for (;;) {
        const char* bar = std::strchr(piece, '|');
        if (bar == nullptr) {
            return subject_match(text, piece);
        }
        // Copied because subject_match reads up to a terminator, which only the last piece has.
        if (subject_match(text, std::string(piece, bar).c_str())) {
            return true;
        }
        piece = bar + 1;
    }
}

}  // namespace zarn
