#pragma once

#include <cstddef>
#include <string>

#include "md/MD_DateTime.h"
#include "md/MD_EpochNS.h"
#include "md/MD_Export.h"

namespace MD {

// A tagged field value: the tag is a FieldType code, -1 when empty. Fixed-size
// values live in the 8-byte payload; strings, buffers, nested maps and
// date-times are owned heap objects.
class MD_API MD_Variant {
public:
    MD_Variant();
    MD_Variant(const MD_Variant& other);
    MD_Variant& operator=(const MD_Variant& other);
    ~MD_Variant();

    void set(char value);
    void set(int value);
    void set(long long value);
    void set(float value);
    void set(double value);
    void set(MD_EpochNS value);
    void set(const std::string& value);
    void set(MD_DateTime value);
    void set(const void* bytes, size_t size);
    void reset();

    // CHAR, or the first character of a non-empty STRING; otherwise BadVariantCast.
    char getChar() const;

    int type() const { return m_type; }

    // Raw payload access by the caller that knows the tag (no check).
    char asChar() const { return m_payload.c; }
    short asShort() const { return m_payload.s; }
    int asInt() const { return m_payload.i; }
    unsigned int asUInt() const { return m_payload.u; }
    float asFloat() const { return m_payload.f; }
    double asDouble() const { return m_payload.d; }
    long long asInt64() const { return m_payload.ll; }
    unsigned long long asUInt64() const { return m_payload.ull; }
    MD_EpochNS asEpochNS() const { return MD_EpochNS(m_payload.ull); }
    // Null unless the tag is STRING, BUFFER, DATETIME or FOLDED_INT respectively.
    const std::string* asString() const;
    const class BufferHolder* asBuffer() const;
    const MD_DateTime* asDateTime() const;
    const void* asMap() const;

private:
    // Library-internal access to the payload (the FOLDED_INT map has no public setter).
    friend class VariantAccess;

    void copyFrom(const MD_Variant& other);

    int m_type;
    union Payload {
        char c;
        short s;
        int i;
        unsigned int u;
        float f;
        double d;
        long long ll;
        unsigned long long ull;
        void* ptr;
    } m_payload;
};

}  // namespace MD
