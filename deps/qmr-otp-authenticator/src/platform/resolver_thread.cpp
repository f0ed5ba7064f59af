#include "platform/resolver_thread.h"

#include <netinet/in.h>
#include <resolv.h>

namespace Norvane {
namespace Quessel {
namespace otp_platform {

void resolver_thread_ends() {
    // The C library frees the thread's state at its end only when it holds name servers: closed
    // here, it is left as never set up, so that the end has nothing to free.
    res_nclose(&_res);
    _res.nscount = 0;
    _res.options = 0;
}

}  // namespace otp_platform
}  // namespace Quessel
}  // namespace Norvane
