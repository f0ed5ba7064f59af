#pragma once

#include "md/EncodedMessage.h"

namespace MD {

struct IterMapFormat;
// Instantiated once, in the library.
extern template class MD_API EncodedMessage<IterMapFormat>;

// Dictionary-typed encoding (format id 1): each field is its 16-bit id, a length
// prefix for STRING (16-bit, counts the NUL) and BUFFER (32-bit), then the
// payload, little-endian. Payload sizes come from the field dictionary.
class MD_API IterMap : public EncodedMessage<IterMapFormat> {
public:
    // A view of one field in a buffer: a pointer to its first byte (the id).
    // It does not know where the buffer ends; build it only on a field that
    // lies wholly in the bytes (e.g. one that getRaw reaches).
    class MD_API Field {
    public:
        explicit Field(char* at) : m_at(at) {}
        unsigned short id() const;
        unsigned char type() const;
        unsigned int size() const;
        char* data_ptr() const;
        operator MD_Message::Buffer() const;
        operator MD_Message::String() const;
        operator MD_EpochNS() const;
        operator char() const;
        operator int() const;
        operator float() const;
        operator double() const;
        operator long long() const;

    private:
        char* m_at;
    };

    IterMap();
    ~IterMap() override;

private:
    friend class MD_Message;
    friend class EncodedMessage<IterMapFormat>;
    // On the given pools, nothing written: filled by fromBytes or a copy.
    explicit IterMap(const Allocator& alloc);
};

}  // namespace MD
