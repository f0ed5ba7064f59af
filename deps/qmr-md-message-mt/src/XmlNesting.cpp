#include "XmlNesting.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace MD {

namespace {

// One reading of a document, following TinyXML's parser step by step. Positions are pointers
// into the NUL-terminated text; a position at the NUL is the end, where every path of the
// parser stops. Each step returns nullptr where the parser fails, which ends the reading too.
class Reading {
public:
    Reading(const char* text, std::size_t limit) : m_text(text), m_limit(limit) {}

    // The deepest nesting reached (at most limit + 1).
    std::size_t run();

private:
    enum Kind { NONE, DECLARATION, COMMENT, CDATA, UNKNOWN, ELEMENT };

    static bool isSpace(char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r';
    }
    // Bytes from 127 up count as letters: TinyXML cannot tell which are.
    static bool isAlpha(unsigned char c) { return c < 127 ? std::isalpha(c) != 0 : true; }
    static bool isAlphaNum(unsigned char c) { return c < 127 ? std::isalnum(c) != 0 : true; }
    static bool isHexDigit(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    // Case is ignored for ASCII letters only, as in TinyXML's comparisons with its own tags.
    static bool startsWith(const char* p, const char* tag, bool ignoreCase);

    const char* skipSpace(const char* p) const;
    const char* readName(const char* p) const;
    const char* step(const char* p, std::string* value) const;
    const char* entity(const char* p, std::string* value) const;
    const char* readText(const char* p, const char* endTag, std::string* value = nullptr) const;
    const char* attribute(const char* p, std::string_view* name, std::string* value) const;
    Kind identify(const char* p) const;
    const char* declaration(const char* p, std::string* encoding) const;
    const char* comment(const char* p) const;
    const char* unknown(const char* p) const;
    const char* cdata(const char* p) const;
    const char* text(const char* p) const;
    const char* element(const char* p);

    const char* m_text;
    std::size_t m_limit;
    bool m_utf8 = false;
    std::size_t m_deepest = 0;
};

bool Reading::startsWith(const char* p, const char* tag, bool ignoreCase) {
    if (!*p)
        return false;
    for (; *tag; ++p, ++tag) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == 0)
            return false;
        if (ignoreCase) {
            if (c >= 128 || std::tolower(c) != std::tolower(static_cast<unsigned char>(*tag)))
                return false;
        } else if (*p != *tag) {
            return false;
        }
    }
    return true;
}

// In a UTF-8 document also over its byte-order marks.
const char* Reading::skipSpace(const char* p) const {
    if (m_utf8) {
        while (*p) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            if (u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) ||
                                 (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)))) {
                p += 3;
            } else if (isSpace(*p)) {
                ++p;
            } else {
                break;
            }
        }
        return p;
    }
    while (*p && isSpace(*p))
        ++p;
    return p;
}

// The position after an element or attribute name, or nullptr when none starts at p.
const char* Reading::readName(const char* p) const {
    if (!*p || !(isAlpha(static_cast<unsigned char>(*p)) || *p == '_'))
        return nullptr;
    while (*p && (isAlphaNum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' ||
                  *p == '.' || *p == ':'))
        ++p;
    return p;
}

// The position after the character at p (not the end) of a text or an attribute value, its
// bytes added to *value when asked for. In a UTF-8 document a lead byte takes the bytes its
// sequence needs, whatever they are; one cut short by the end of the text ends there (the
// parser steps past the end: its buffer needs NULs after the text).
const char* Reading::step(const char* p, std::string* value) const {
    const int length = m_utf8 ? TiXmlBase::utf8ByteTable[static_cast<unsigned char>(*p)] : 1;
    if (length == 1) {
        if (*p == '&')
            return entity(p, value);
        if (value != nullptr)
            value->push_back(*p);
        return p + 1;
    }
    if (length == 0)
        return nullptr;
    for (int i = 0; i < length; ++i) {
        if (p[i] == '\0')
            return p + i;
        if (value != nullptr)
            value->push_back(p[i]);
    }
    return p + length;
}

// A numeric entity runs from "&#" to the first ';' after it, whatever lies between, as long as
// the characters just before the ';' back to the '#' (or to the 'x' of "&#x") are digits. A '&'
// that starts no entity is dropped from the value.
const char* Reading::entity(const char* p, std::string* value) const {
    if (p[1] == '#' && p[2] != '\0') {
        const char* end = nullptr;
        unsigned long code = 0;
        unsigned scale = 1;
        if (p[2] == 'x') {
            if (p[3] == '\0')
                return nullptr;
            end = std::strchr(p + 3, ';');
            if (end == nullptr)
                return nullptr;
            for (const char* q = end - 1; *q != 'x'; --q) {
                if (!isHexDigit(*q))
                    return nullptr;
                const unsigned digit =
                    *q <= '9' ? *q - '0' : (*q <= 'F' ? *q - 'A' + 10 : *q - 'a' + 10);
                code += scale * digit;
                scale *= 16;
            }
        } else {
            end = std::strchr(p + 2, ';');
            if (end == nullptr)
                return nullptr;
            for (const char* q = end - 1; *q != '#'; --q) {
                if (*q < '0' || *q > '9')
                    return nullptr;
                code += scale * static_cast<unsigned>(*q - '0');
                scale *= 10;
            }
        }
        // Values are only read in a declaration before the encoding is known: one byte.
        if (value != nullptr)
            value->push_back(static_cast<char>(code));
        return end + 1;
    }
    static const struct {
        const char* text;
        char character;
    } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& named : kNamed) {
        const std::size_t length = std::strlen(named.text);
        if (std::strncmp(named.text, p, length) == 0) {
            if (value != nullptr)
                value->push_back(named.character);
            return p + length;
        }
    }
    return p + 1;
}

// The position after endTag, reading characters up to it; nullptr when the text ends first or
// right after it.
const char* Reading::readText(const char* p, const char* endTag, std::string* value) const {
    while (p != nullptr && *p && !startsWith(p, endTag, false))
        p = step(p, value);
    if (p == nullptr || !*p)
        return nullptr;
    p += std::strlen(endTag);
    return *p ? p : nullptr;
}

// name = value, the value in quotes (read as text) or up to white space, '/' or '>'. Name and
// value go where asked for.
const char* Reading::attribute(const char* p, std::string_view* name, std::string* value) const {
    p = skipSpace(p);
    if (!*p)
        return nullptr;
    const char* start = p;
    p = readName(p);
    if (p == nullptr || !*p)
        return nullptr;
    if (name != nullptr)
        *name = std::string_view(start, static_cast<std::size_t>(p - start));
    p = skipSpace(p);
    if (*p != '=')
        return nullptr;
    p = skipSpace(p + 1);
    if (!*p)
        return nullptr;
    if (value != nullptr)
        value->clear();
    if (*p == '\'' || *p == '"') {
        const char quote[2] = {*p, '\0'};
        return readText(p + 1, quote, value);
    }
    for (; *p && !isSpace(*p) && *p != '/' && *p != '>'; ++p) {
        if (*p == '\'' || *p == '"')
            return nullptr;
        if (value != nullptr)
            value->push_back(*p);
    }
    return p;
}

Reading::Kind Reading::identify(const char* p) const {
    p = skipSpace(p);
    if (*p != '<')
        return NONE;
    if (startsWith(p, "<?xml", true))
        return DECLARATION;
    if (startsWith(p, "<!--", false))
        return COMMENT;
    if (startsWith(p, "<![CDATA[", false))
        return CDATA;
    if (startsWith(p, "<!", false))
        return UNKNOWN;
    if (isAlpha(static_cast<unsigned char>(p[1])) || p[1] == '_')
        return ELEMENT;
    return UNKNOWN;
}

// Up to the first '>' outside the values of version, encoding and standalone; *encoding gets
// the value of the last encoding (empty without one).
const char* Reading::declaration(const char* p, std::string* encoding) const {
    encoding->clear();
    p = skipSpace(p);
    if (!startsWith(p, "<?xml", true))
        return nullptr;
    p += 5;
    while (p != nullptr && *p) {
        if (*p == '>')
            return p + 1;
        p = skipSpace(p);
        if (startsWith(p, "version", true) || startsWith(p, "standalone", true)) {
            p = attribute(p, nullptr, nullptr);
        } else if (startsWith(p, "encoding", true)) {
            p = attribute(p, nullptr, encoding);
        } else {
            while (*p && *p != '>' && !isSpace(*p))
                ++p;
        }
    }
    return nullptr;
}

const char* Reading::comment(const char* p) const {
    p = skipSpace(p);
    if (!startsWith(p, "<!--", false))
        return nullptr;
    p += 4;
    while (*p && !startsWith(p, "-->", false))
        ++p;
    return *p ? p + 3 : p;
}

// Any other markup: up to the first '>'.
const char* Reading::unknown(const char* p) const {
    p = skipSpace(p);
    if (*p != '<')
        return nullptr;
    ++p;
    while (*p && *p != '>')
        ++p;
    return *p ? p + 1 : p;
}

const char* Reading::cdata(const char* p) const {
    if (!startsWith(p, "<![CDATA[", false))
        return nullptr;
    p += 9;
    while (*p && !startsWith(p, "]]>", false))
        ++p;
    return readText(p, "]]>");
}

// Text up to the next '<', which is where it returns.
const char* Reading::text(const char* p) const {
    p = readText(p, "<");
    return p != nullptr ? p - 1 : nullptr;
}

// An element with everything in it. The parser recurses into each child element; here the
// elements still open are a list of their names instead.
const char* Reading::element(const char* p) {
    std::vector<std::string_view> open;
    std::vector<std::string_view> attributes;  // of the element being begun
    std::string ignored;
    bool entering = true;  // p is at the start of an element, else inside the innermost one
    for (;;) {
        if (entering) {
            // The parser keeps an element it has begun, also when reading it fails.
            m_deepest = std::max(m_deepest, open.size() + 1);
            if (m_deepest > m_limit)
                return nullptr;
            p = skipSpace(p);
            if (*p != '<')
                return nullptr;
            p = skipSpace(p + 1);
            const char* name = p;
            p = readName(p);
            if (p == nullptr || !*p)
                return nullptr;
            const std::string_view tag(name, static_cast<std::size_t>(p - name));
            bool empty = false;
            attributes.clear();
            for (;;) {
                p = skipSpace(p);
                if (!*p)
                    return nullptr;
                if (*p == '/') {
                    if (p[1] != '>')
                        return nullptr;
                    p += 2;
                    empty = true;
                    break;
                }
                if (*p == '>') {
                    ++p;
                    break;
                }
                std::string_view attributeName;
                p = attribute(p, &attributeName, nullptr);
                if (p == nullptr || !*p)
                    return nullptr;
                // The parser refuses an element that names an attribute twice.
                if (std::find(attributes.begin(), attributes.end(), attributeName) !=
                    attributes.end())
                    return nullptr;
                attributes.push_back(attributeName);
            }
            if (!empty) {
                open.push_back(tag);
            } else if (open.empty()) {
                return p;
            }
            entering = false;
        }
        // The content of the innermost open element, up to its end tag.
        p = skipSpace(p);
        if (!*p)
            return nullptr;
        if (*p != '<') {
            p = text(p);
            if (p == nullptr)
                return nullptr;
        } else if (startsWith(p, "</", false)) {
            const std::string_view name = open.back();
            if (std::strncmp(p + 2, name.data(), name.size()) != 0)
                return nullptr;
            p = skipSpace(p + 2 + name.size());
            if (*p != '>')
                return nullptr;
            ++p;
            open.pop_back();
            if (open.empty())
                return p;
        } else {
            switch (identify(p)) {
                case ELEMENT:
                    entering = true;
                    break;
                case DECLARATION:
                    p = declaration(p, &ignored);
                    break;
                case COMMENT:
                    p = comment(p);
                    break;
                case CDATA:
                    p = cdata(p);
                    break;
                default:
                    p = unknown(p);
                    break;
            }
            if (p == nullptr)
                return nullptr;
        }
    }
}

std::size_t Reading::run() {
    const char* p = m_text;
    if (!*p)
        return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    m_utf8 = u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF;
    bool encodingKnown = m_utf8;
    p = skipSpace(p);
    std::string encoding;
    while (p != nullptr && *p) {
        switch (identify(p)) {
            case NONE:
                return m_deepest;
            case ELEMENT:
                p = element(p);
                break;
            case DECLARATION:
                p = declaration(p, &encoding);
                // The first declaration at the top decides how the rest is read: as UTF-8
                // when it names no encoding or UTF-8, else one byte at a time.
                if (!encodingKnown) {
                    encodingKnown = true;
                    m_utf8 = encoding.empty() || startsWith(encoding.c_str(), "UTF-8", true) ||
                             startsWith(encoding.c_str(), "UTF8", true);
                }
                break;
            case COMMENT:
                p = comment(p);
                break;
            case CDATA:
                p = cdata(p);
                break;
            case UNKNOWN:
                p = unknown(p);
                break;
        }
        if (p != nullptr)
            p = skipSpace(p);
    }
    return m_deepest;
}

}  // namespace

std::size_t XmlNesting::deepest(const char* text, std::size_t limit) {
    return Reading(text, limit).run();
}

}  // namespace MD
