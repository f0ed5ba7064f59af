#pragma once

#include "md/MD_Message.h"
#include "md/PooledStorage.h"

namespace MD {

// Storage of one message object (every format has the size of the base class). Message objects
// are made in it, so that a decode in steady state takes no memory from the heap:
// MD_Message::Allocator::messages names the pool (empty = the process-wide one), and a data-path
// thread with pools of its own shares no lock with other threads for its messages.
struct MessageStorage : PooledBlock<sizeof(MD_Message)> {};

}  // namespace MD
