#include "platform/resolver_thread.h"

#include <netinet/in.h>
#include <resolv.h>

namespace Norvane {
namespace Quessel {
namespace otp_platform {

void resolver_thread_ends() {
    // Only a state that the C library set up (it marks that with RES_INIT) holds descriptors of
    // the resolver's. One never set up, as a lookup the C library answered without its resolver
    // leaves it (a host read as an address, a getaddrinfo put in front of the C library's), holds
    // 0 where its descriptors would be: closing it would close descriptor 0, which belongs to the
    // application.
    if ((_res.options & RES_INIT) != 0) {
        res_nclose(&_res);
    }
    // The C library frees the thread's state at its end only when it holds name servers: left
    // with none, and as never set up, the end has nothing to free (a state that an earlier thread
    // on the same stack left behind included, whose descriptors the C library closed then).
    _res.nscount = 0;
    _res.options = 0;
}

}  // namespace otp_platform
}  // namespace Quessel
}  // namespace Norvane
