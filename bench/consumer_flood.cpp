// Messages per second through a whole replay-mode consumer, from outside, through the public
// interface, beside a raw libzmq XSUB receiving the same frames without decoding: a replay host in
// this process publishes 20-field updates over 1 or more topics as fast as each takes them, and
// every run checks that nothing was lost or reordered (data_path/FloodHost.h).
//
//   consumer_flood ROUNDS TOPICS MESSAGES KIND...
// KIND is "raw" or a worker count; each round runs every KIND once, in the order given, each
// with a fresh consumer, and prints one line of msg/s (measured after the first tenth). With
// ROUNDS 0 it runs the first KIND once and prints nothing: a whole process for an outside timer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zarn/zarn_Log.h"
#include "zarn/zarn_Logger.h"

#include "data_path/FloodHost.h"
#include "data_path/Frames.h"

using Norvane::Quessel::data_path_bench::FloodHost;
using Norvane::Quessel::data_path_bench::load_dictionary;

namespace {

void quiet(const zarn::LogRecord*, size_t) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: consumer_flood ROUNDS TOPICS MESSAGES KIND...\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int topics = std::max(1, std::atoi(argv[2]));
    const uint64_t messages = std::strtoull(argv[3], nullptr, 10);
    std::vector<std::string> kinds(argv + 4, argv + argc);
    zarn::Logger::set_sink(&quiet);
    zarn::Logger::severity = zarn::ZARN_LOG_ERROR;
    load_dictionary();
    FloodHost host(topics);
    auto run = [&](const std::string& kind) {
        return kind == "raw" ? host.run_raw(messages)
                             : host.run_consumer(std::atoi(kind.c_str()), messages);
    };
    if (rounds == 0) {
        run(kinds[0]);
        return 0;
    }
    for (int r = 0; r < rounds; ++r) {
        for (const std::string& kind : kinds) {
            std::printf("%s %.0f  ", kind.c_str(), run(kind));
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return 0;
}
