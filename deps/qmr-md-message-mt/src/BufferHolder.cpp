/*
 * Keeps a private malloc'd copy of a byte block and frees it in the destructor; a failed
 * allocation leaves size 0 and a null pointer rather than throwing.
 */
#include "md/BufferHolder.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace MD {

BufferHolder::BufferHolder(unsigned int size, const void* bytes) : m_size(0), m_data(nullptr) {
    // Without source bytes there is nothing to copy: the holder keeps none.
    if (bytes == nullptr)
        return;
    m_data = static_cast<char*>(std::malloc(size));
    // malloc(0) may return null, so null counts as a failure only for a non-zero size.
    if (m_data == nullptr && size != 0) {
        std::cerr << "BufferHolder::BufferHolder - unable to make allocation of size " << size
                  << std::endl;
        return;
    }
    m_size = size;
    if (size != 0)
        std::memcpy(m_data, bytes, size);
}

BufferHolder::BufferHolder(const BufferHolder& other) : m_size(0), m_data(nullptr) {
    if (other.m_data == nullptr)
        return;
    m_data = static_cast<char*>(std::malloc(other.m_size));
    if (m_data == nullptr && other.m_size != 0)
        return;
    // Set only once the allocation has succeeded, so a non-zero size never goes with null data.
    m_size = other.m_size;
    if (m_size != 0)
        std::memcpy(m_data, other.m_data, m_size);
}

BufferHolder::~BufferHolder() {
    m_size = 0;
    std::free(m_data);
}

}  // namespace MD
