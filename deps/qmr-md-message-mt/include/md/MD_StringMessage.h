#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "md/MD_Export.h"

namespace MD {

// A small message of text pairs: unique string keys in the order of their first insertion, each
// with one string value, with a compact serialized form and a one-line rendering.
//
// Serialized form (numbers big-endian): 5, 0, the 16-bit SERIALIZATION_VERSION, 14 zero bytes,
// then per key in key order {16-bit key length, key bytes, 16-bit value length, value bytes}.
class MD_API MD_StringMessage {
public:
    static const short SERIALIZATION_VERSION;

    MD_StringMessage();

    // A new key goes to the end of the key order; an existing key keeps its place and gets
    // value. Always true.
    template <typename T>
    bool set(const std::string& key, const T& value) {
        return setValue(key, std::string(value));
    }
    // As set for a new key; an existing key's value becomes old + separator + value (no
    // separator when it is the NUL character). Always true.
    template <typename T>
    bool append(const std::string& key, const T& value, char separator) {
        return extendValue(key, std::string(value), separator, true);
    }
    // As set for a new key (at the end of the key order); an existing key's value becomes
    // value + separator + old. Always true.
    template <typename T>
    bool prepend(const std::string& key, const T& value, char separator) {
        return extendValue(key, std::string(value), separator, false);
    }

    // False when the key is absent.
    bool erase(const std::string& key);
    bool exists(const std::string& key) const;
    // Replaces keys with the keys in key order.
    void get_keys(std::vector<std::string>& keys) const;
    void clear();

    // The number of bytes serialize writes.
    size_t size() const { return m_size; }
    int count() const { return static_cast<int>(m_order.size()); }

    // Writes the serialized form into out, which must hold size() bytes. False, with nothing
    // written, when a key or value has 65536 bytes or more: its 16-bit length could not say how
    // many bytes follow.
    bool serialize(void* out) const;
    // Reads a serialized form: length 0 is an empty message; fewer than 18 bytes, a first byte
    // other than 5 or a version other than 0 is refused with the message unchanged. Unless
    // append, the message is emptied first; each record is stored with set. A record that does
    // not fit the remaining bytes gives false, keeping the records read before it.
    bool deserialize(const void* data, size_t length, bool append);

private:
    bool setValue(const std::string& key, std::string value);
    // An existing key's value becomes old + separator + value (atEnd) or value + separator +
    // old; a new key is set.
    bool extendValue(const std::string& key, const std::string& value, char separator, bool atEnd);
    void replaceValue(std::string& current, std::string value);

    friend MD_API std::ostream& operator<<(std::ostream& os, const MD_StringMessage& message);

    std::map<std::string, std::string> m_values;
    std::list<std::string> m_order;
    size_t m_size;
};

// "[  ]" when empty, else "[ {(key|value)}, {(key|value)} ]" in key order; each of ( ) [ \ ] { | }
// in a key or value is written with a backslash before it.
MD_API std::ostream& operator<<(std::ostream& os, const MD_StringMessage& message);

}  // namespace MD
