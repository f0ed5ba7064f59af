/*
 * Defines MsgT's constructors and destructor; a given allocator goes to EncodedMessage.
 */
#include "md/MsgT.h"

namespace MD {

MsgT::MsgT() = default;

MsgT::MsgT(const Allocator& alloc) : EncodedMessage(alloc) {}

MsgT::~MsgT() = default;

}  // namespace MD
