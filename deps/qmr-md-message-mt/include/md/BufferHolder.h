#pragma once

#include <cstddef>

#include "md/MD_Export.h"

namespace MD {

// The heap copy of a BUFFER value held by an MD_Variant. Storage is malloc'd.
class MD_API BufferHolder {
public:
    BufferHolder(unsigned int size, const void* bytes);
    BufferHolder(const BufferHolder& other);
    BufferHolder& operator=(const BufferHolder&) = delete;
    ~BufferHolder();

    unsigned int size() const { return m_size; }
    const char* data() const { return m_data; }

private:
    unsigned int m_size;
    char* m_data;
};

}  // namespace MD
