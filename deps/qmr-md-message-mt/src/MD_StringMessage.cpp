#include "md/MD_StringMessage.h"

#include <algorithm>
#include <cstring>

namespace MD {

namespace {

constexpr size_t kHeaderSize = 18;
constexpr size_t kLengthLimit = 65536;  // a 16-bit length counts less than this

// The share of one text in size(): its length as the 16-bit field counts it.
size_t counted(const std::string& text) {
    return text.size() % kLengthLimit;
}

void putLength(unsigned char* at, size_t length) {
    at[0] = static_cast<unsigned char>((length >> 8) & 0xff);
    at[1] = static_cast<unsigned char>(length & 0xff);
}

// Writes text's length and bytes at `at` when they fit in `remaining`, and moves past them.
bool putText(unsigned char*& at, size_t& remaining, const std::string& text) {
    if (remaining < text.size() + 2) {
        return false;
    }
    putLength(at, text.size());
    std::memcpy(at + 2, text.data(), text.size());
    at += 2 + text.size();
    remaining -= 2 + text.size();
    return true;
}

size_t getLength(const unsigned char* at) {
    return (static_cast<size_t>(at[0]) << 8) | at[1];
}

void writeEscaped(std::ostream& os, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '(':
            case ')':
            case '[':
            case '\\':
            case ']':
            case '{':
            case '|':
            case '}':
                os << '\\';
                break;
            default:
                break;
        }
        os << c;
    }
}

}  // namespace

const short MD_StringMessage::SERIALIZATION_VERSION = 0;

MD_StringMessage::MD_StringMessage() : m_size(kHeaderSize) {}

void MD_StringMessage::replaceValue(std::string& current, std::string value) {
    m_size -= counted(current);
    m_size += counted(value);
    current = std::move(value);
}

bool MD_StringMessage::setValue(const std::string& key, std::string value) {
    const auto found = m_values.find(key);
    if (found != m_values.end()) {
        replaceValue(found->second, std::move(value));
        return true;
    }
    m_size += counted(key) + counted(value) + 4;
    m_values.emplace(key, std::move(value));
    m_order.push_back(key);
    return true;
}

bool MD_StringMessage::extendValue(const std::string& key, const std::string& value, char separator,
                                   bool atEnd) {
    const auto found = m_values.find(key);
    if (found == m_values.end()) {
        return setValue(key, value);
    }
    const std::string& first = atEnd ? found->second : value;
    const std::string& second = atEnd ? value : found->second;
    std::string joined = first;
    if (separator != '\0') {
        joined += separator;
    }
    joined += second;
    replaceValue(found->second, std::move(joined));
    return true;
}

bool MD_StringMessage::erase(const std::string& key) {
    const auto found = m_values.find(key);
    if (found == m_values.end()) {
        return false;
    }
    m_size -= counted(key) + counted(found->second) + 4;
    m_values.erase(found);
    m_order.erase(std::find(m_order.begin(), m_order.end(), key));
    return true;
}

bool MD_StringMessage::exists(const std::string& key) const {
    return m_values.count(key) != 0;
}

void MD_StringMessage::get_keys(std::vector<std::string>& keys) const {
    keys.assign(m_order.begin(), m_order.end());
}

void MD_StringMessage::clear() {
    m_values.clear();
    m_order.clear();
    m_size = kHeaderSize;
}

bool MD_StringMessage::serialize(void* out) const {
    // Every length is checked before the first byte is written.
    for (const std::string& key : m_order) {
        if (key.size() >= kLengthLimit || m_values.at(key).size() >= kLengthLimit) {
            return false;
        }
    }
    unsigned char* at = static_cast<unsigned char*>(out);
    std::memset(at, 0, kHeaderSize);
    at[0] = 5;
    putLength(at + 2, static_cast<size_t>(static_cast<unsigned short>(SERIALIZATION_VERSION)));
    at += kHeaderSize;
    size_t remaining = m_size - kHeaderSize;
    for (const std::string& key : m_order) {
        if (!putText(at, remaining, key) || !putText(at, remaining, m_values.at(key))) {
            return false;
        }
    }
    return true;
}

bool MD_StringMessage::deserialize(const void* data, size_t length, bool append) {
    if (length == 0) {
        if (!append) {
            clear();
        }
        return true;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr || length < kHeaderSize || bytes[0] != 5 ||
        getLength(bytes + 2) != static_cast<unsigned short>(SERIALIZATION_VERSION)) {
        return false;
    }
    if (!append) {
        clear();
    }
    size_t at = kHeaderSize;
    while (at < length) {
        size_t left = length - at;
        if (left < 2 || left < getLength(bytes + at) + 2) {
            return false;
        }
        const size_t keyLength = getLength(bytes + at);
        std::string key(reinterpret_cast<const char*>(bytes + at + 2), keyLength);
        at += 2 + keyLength;
        left = length - at;
        if (left < 2 || left < getLength(bytes + at) + 2) {
            return false;
        }
        const size_t valueLength = getLength(bytes + at);
        std::string value(reinterpret_cast<const char*>(bytes + at + 2), valueLength);
        at += 2 + valueLength;
        setValue(key, std::move(value));
    }
    return true;
}

std::ostream& operator<<(std::ostream& os, const MD_StringMessage& message) {
    if (message.m_order.empty()) {
        return os << "[  ]";
    }
    os << "[ ";
    bool first = true;
    for (const std::string& key : message.m_order) {
        if (!first) {
            os << ", ";
        }
        first = false;
        os << "{(";
        writeEscaped(os, key);
        os << '|';
        writeEscaped(os, message.m_values.at(key));
        os << ")}";
    }
    return os << " ]";
}

}  // namespace MD
