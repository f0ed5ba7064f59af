#pragma once

// Error numbers of the base library's own failures. They keep the values the
// rest of the system compares against; operating-system errors that mean the
// same thing are translated to them, every other error number passes through.

namespace zarn {

constexpr int kErrInterrupted = 10004;      // a blocking call was interrupted
constexpr int kErrInvalidArgument = 10022;  // an argument is not acceptable
constexpr int kErrWouldBlock = 10035;       // would block, or nothing to wait on
constexpr int kErrMessageSize = 10040;      // a datagram does not fit its buffer
constexpr int kErrNotSupported = 10045;     // the operation is not supported
constexpr int kErrNotConnected = 10057;     // the peer closed the connection
constexpr int kErrTimedOut = 10060;         // the wait timed out

}  // namespace zarn
