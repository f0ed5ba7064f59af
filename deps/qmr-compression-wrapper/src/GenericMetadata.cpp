#include "yrd/GenericMetadata.h"

#include <cstring>

namespace yrd {

size_t GenericMetadata::size() const {
    return sizeof(genericWord_);
}

// The capacity and length checks use the virtual size, so a derived header is refused as a
// whole before any of its words is written or read.
bool GenericMetadata::serialize(void* destination, size_t capacity) const {
    if (destination == nullptr || capacity < size()) {
        return false;
    }
    std::memcpy(destination, &genericWord_, sizeof(genericWord_));
    return true;
}

bool GenericMetadata::deserialize(const void* source, size_t length) {
    if (source == nullptr || length < size()) {
        return false;
    }
    std::memcpy(&genericWord_, source, sizeof(genericWord_));
    return true;
}

}  // namespace yrd
