#include "md/MD_Variant.h"

#include <cstring>
#include <limits>
#include <new>

#include "VariantAccess.h"
#include "md/BadVariantCast.h"
#include "md/BufferHolder.h"
#include "md/FieldType.h"

namespace MD {

namespace {
const int kEmpty = -1;
}  // namespace

MD_Variant::MD_Variant() : m_type(kEmpty) {
    m_payload.ull = 0;
}

MD_Variant::MD_Variant(const MD_Variant& other) : m_type(kEmpty) {
    m_payload.ull = 0;
    copyFrom(other);
}

MD_Variant& MD_Variant::operator=(const MD_Variant& other) {
    if (this != &other) {
        reset();
        copyFrom(other);
    }
    return *this;
}

MD_Variant::~MD_Variant() {
    reset();
}

void MD_Variant::copyFrom(const MD_Variant& other) {
    switch (other.m_type) {
        case STRING:
            m_payload.ptr = new std::string(*static_cast<const std::string*>(other.m_payload.ptr));
            break;
        case FOLDED_INT:
            m_payload.ptr = new VariantAccess::FoldedIntMap(
                *static_cast<const VariantAccess::FoldedIntMap*>(other.m_payload.ptr));
            break;
        case BUFFER:
            m_payload.ptr =
                new BufferHolder(*static_cast<const BufferHolder*>(other.m_payload.ptr));
            break;
        case DATETIME:
            m_payload.ptr = new MD_DateTime(*static_cast<const MD_DateTime*>(other.m_payload.ptr));
            break;
        default:
            // Fixed-size values are the payload itself; other types carry none.
            m_payload.ull = other.m_payload.ull;
            break;
    }
    m_type = other.m_type;
}

void MD_Variant::reset() {
    switch (m_type) {
        case STRING:
            delete static_cast<std::string*>(m_payload.ptr);
            break;
        case FOLDED_INT:
            delete static_cast<VariantAccess::FoldedIntMap*>(m_payload.ptr);
            break;
        case BUFFER:
            delete static_cast<BufferHolder*>(m_payload.ptr);
            break;
        case DATETIME:
            delete static_cast<MD_DateTime*>(m_payload.ptr);
            break;
        default:
            break;
    }
    // Empty again, so that nothing is freed twice.
    m_type = kEmpty;
    m_payload.ull = 0;
}

void MD_Variant::set(char value) {
    reset();
    m_payload.c = value;
    m_type = CHAR;
}

void MD_Variant::set(int value) {
    reset();
    m_payload.i = value;
    m_type = INT;
}

void MD_Variant::set(long long value) {
    reset();
    m_payload.ll = value;
    m_type = INT64;
}

void MD_Variant::set(float value) {
    reset();
    m_payload.f = value;
    m_type = FLOAT;
}

void MD_Variant::set(double value) {
    reset();
    m_payload.d = value;
    m_type = DOUBLE;
}

void MD_Variant::set(MD_EpochNS value) {
    reset();
    m_payload.ull = value.get();
    m_type = EPOCH_NSEC;
}

void MD_Variant::set(const std::string& value) {
    std::string* copy = new std::string(value);  // before reset: value may be our own string
    reset();
    m_payload.ptr = copy;
    m_type = STRING;
}

void MD_Variant::set(MD_DateTime value) {
    reset();
    m_payload.ptr = new MD_DateTime(value);
    m_type = DATETIME;
}

void MD_Variant::set(const void* bytes, size_t size) {
    // A holder counts its bytes in 32 bits: a larger block is kept as a holder without bytes
    // rather than cut.
    BufferHolder* holder = size <= std::numeric_limits<unsigned int>::max()
                               ? new BufferHolder(static_cast<unsigned int>(size), bytes)
                               : new BufferHolder(0, nullptr);
    reset();
    m_payload.ptr = holder;
    m_type = BUFFER;
}

char MD_Variant::getChar() const {
    if (m_type == CHAR)
        return m_payload.c;
    if (m_type == STRING) {
        const std::string* s = static_cast<const std::string*>(m_payload.ptr);
        if (!s->empty())
            return (*s)[0];
    }
    throw BadVariantCast();
}

const std::string* MD_Variant::asString() const {
    return m_type == STRING ? static_cast<const std::string*>(m_payload.ptr) : nullptr;
}

const BufferHolder* MD_Variant::asBuffer() const {
    return m_type == BUFFER ? static_cast<const BufferHolder*>(m_payload.ptr) : nullptr;
}

const MD_DateTime* MD_Variant::asDateTime() const {
    return m_type == DATETIME ? static_cast<const MD_DateTime*>(m_payload.ptr) : nullptr;
}

const void* MD_Variant::asMap() const {
    return m_type == FOLDED_INT ? m_payload.ptr : nullptr;
}

}  // namespace MD
