/*
 * Makes a new ZmqPoll on each call, handed out as IPoll.
 */
#include "yrd/ZmqPollFactory.h"

#include "yrd/ZmqPoll.h"

namespace yrd {

std::shared_ptr<IPoll> ZmqPollFactory::create() {
    return std::make_shared<ZmqPoll>();
}

}  // namespace yrd
