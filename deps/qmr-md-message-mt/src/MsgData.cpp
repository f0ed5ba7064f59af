/*
 * Releases the buffer with std::free, matching the std::realloc that grows it.
 */
#include "md/MsgData.h"

#include <cstdlib>

namespace MD {

MsgData::~MsgData() {
    std::free(data);
}

}  // namespace MD
