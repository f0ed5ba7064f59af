#pragma once

namespace MD {

// Format ids: byte 0 of every serialized message names its encoding.
enum PBFormat : unsigned char { PB_ITER_MAP = 1, PB_M_INT = 6, PB_MSG_T = 78 };

}  // namespace MD
