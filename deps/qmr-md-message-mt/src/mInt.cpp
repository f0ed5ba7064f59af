/*
 * Defines mInt's constructors and destructor, handing any given allocator to EncodedMessage.
 */
#include "md/mInt.h"

namespace MD {

mInt::mInt() = default;

mInt::mInt(const Allocator& alloc) : EncodedMessage(alloc) {}

mInt::~mInt() = default;

}  // namespace MD
