// The second process of the bus tests (see BusTestSupport.h): opens its log, subscribes its
// patterns, prints its process id and runs until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "zarn/zarn_Log.h"
#include "zarn/zarn_PostOffice.h"

namespace {

void echo(int, const std::string& reply_to, const std::string& subject, const std::string& data,
          void*) {
    ZARN_LOG(zarn::ZARN_LOG_INFO, "echo info " << data);
    ZARN_LOG(zarn::ZARN_LOG_WARN, "echo warn " << data);
    ZARN_DEBUG_FILTERED(zarn::DEB_TRACE, data, "echo debug " << data);
    zarn::PostOffice::reply_ack(reply_to, subject, data);
}

void ping(int, const std::string& reply_to, const std::string& subject, const std::string& data,
          void*) {
    zarn::PostOffice::reply_ack(reply_to, subject, data);
}

void ignore(int, const std::string&, const std::string&, const std::string&, void*) {}

}  // namespace

int main(int argc, char** argv) {
    const std::string log = argc > 1 ? argv[1] : "stderr";
    if (zarn::Logger::open(log, false) != 0) {
        return 2;
    }
    int id = -1;
    if (zarn::PostOffice::subscribe("ECHO.*", "logs and echoes its data", &echo, nullptr, &id, true,
                                    true) != 0 ||
        zarn::PostOffice::subscribe("PING.*", "echoes its data", &ping, nullptr, &id, true, true) !=
            0 ||
        zarn::PostOffice::subscribe("NOREPLY.*", "answers nothing", &ignore, nullptr, &id, false,
                                    true) != 0) {
        return 3;
    }
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    char c = 0;
    while (read(0, &c, 1) > 0) {
    }
    // Delivery threads may still run: leave without static destructors.
    std::fflush(nullptr);
    _exit(0);
}
