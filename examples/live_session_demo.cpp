// A whole feed session through the public interface: authenticate, connect, log in (which
// fetches and loads the server's field map), subscribe with a snapshot to a few topics, print
// what arrives from a poll(2) loop, unsubscribe and disconnect.
//
//   live_session_demo AUTH_HOST USER SERIAL KEY_ID KEY COUNTER DIRECTORY [TOPIC...]
//
// AUTH_HOST is the authentication server ("host:port"); USER, SERIAL, KEY_ID, KEY (hexadecimal)
// and COUNTER are the one-time-password account; DIRECTORY keeps its counter and session files.
// `make demo` starts the test servers and runs this program against them.
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "md/MD_Message.h"

using Norvane::Quessel::Error;
using Norvane::Quessel::Event;
using Norvane::Quessel::QXConsumer;
using Norvane::Quessel::QXConsumerOptions;

namespace {

// What the callbacks share with the main thread. Data callbacks run on the thread that calls
// dispatch (here the main thread); event callbacks on the consumer's event thread.
struct Session {
    std::atomic<int> snapshots_complete{0};
    std::atomic<int> failures{0};
    std::map<std::string, int> messages;  // per topic, touched by the dispatching thread only
};

void on_event(const Event& event, void* closure) {
    Session& session = *static_cast<Session*>(closure);
    std::ostringstream line;  // one write: the main thread prints meanwhile
    line << "event " << Event::to_string(event.type()) << " [" << event.all_values() << "]";
    if (event.error() != Error::NoError) {
        line << " error " << event.error().code() << ": " << event.error().description();
        ++session.failures;
    }
    std::cout << line.str() + "\n" << std::flush;
    if (event.type() == Event::SNAPSHOT_COMPLETE) {
        ++session.snapshots_complete;
    }
}

void on_data(const std::string& topic, MD::MD_Message& message, void* closure) {
    Session& session = *static_cast<Session*>(closure);
    const int seen = ++session.messages[topic];
    if (seen <= 3) {  // the first few of each topic, in full
        std::cout << "--- " << topic << "\n" << message << std::flush;
    }
}

// Prints the failure and tells the caller to stop.
bool ok_quietly(const char* what, const Error& error) {
    if (error == Error::NoError) {
        return true;
    }
    std::cerr << what << " failed, " << error.code() << ": " << error.description() << std::endl;
    return false;
}

// The same, saying so on success as well.
bool ok(const char* what, const Error& error) {
    if (!ok_quietly(what, error)) {
        return false;
    }
    std::cout << what << ": ok" << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::cerr << "usage: live_session_demo AUTH_HOST USER SERIAL KEY_ID KEY COUNTER DIRECTORY"
                     " [TOPIC...]\n";
        return 2;
    }
    const std::string directory = argv[7];
    std::vector<std::string> topics(argv + 8, argv + argc);
    if (topics.empty()) {
        topics = {"7|EQ|GB|", "8|FX|XX|EURUSD|"};
    }

    Session session;
    QXConsumerOptions options;
    options.set_worker_count(2);
    QXConsumer consumer(options);
    consumer.timeout_sec(15);
    consumer.event_cb(on_event, &session);

    // The server's field map names the fields of what it sends: log_in(true) fetches it into
    // etc/field_map.txt below the working directory, which must exist, and loads it.
    if (mkdir("etc", 0755) != 0 && errno != EEXIST) {
        std::cerr << "cannot make the folder etc: " << std::strerror(errno) << std::endl;
        return 1;
    }

    // One callback for every topic (the empty prefix). Its notification socket is a file
    // descriptor that becomes readable when messages wait for the callback.
    uint64_t notify_socket = 0;
    if (!ok("register_callback",
            consumer.register_callback("", on_data, &session, notify_socket)) ||
        !ok("authenticate", consumer.authenticate(argv[1], argv[2], argv[3], argv[4], argv[5],
                                                  argv[6], directory, false)) ||
        !ok("connect", consumer.connect()) || !ok("log_in", consumer.log_in(true))) {
        return 1;
    }

    for (const std::string& topic : topics) {
        if (!ok(("subscribe " + topic).c_str(),
                consumer.subscribe(topic, QXConsumer::SNAPSHOT, QXConsumer::REAL_TIME))) {
            return 1;
        }
    }

    // The application's event loop, here poll(2) on the one notification socket (epoll or
    // select take it as well, beside the application's own descriptors): when it is readable,
    // dispatch_fd runs the callback on this thread for every message waiting. Without a loop of
    // its own, an application calls consumer.dispatch(100), which waits for every socket.
    // Runs until every snapshot is in and some live updates have followed.
    pollfd watched{static_cast<int>(notify_socket), POLLIN, 0};
    int rounds = 0;
    auto received = [&session] {
        int total = 0;
        for (const auto& topic : session.messages) {
            total += topic.second;
        }
        return total;
    };
    const int wanted = 40;
    while ((session.snapshots_complete < static_cast<int>(topics.size()) || received() < wanted) &&
           session.failures == 0 && rounds < 300) {
        ++rounds;
        const int ready = poll(&watched, 1, 100);
        if (ready < 0 && errno != EINTR) {
            std::cerr << "poll: " << std::strerror(errno) << std::endl;
            break;
        }
        if (ready > 0 && !ok_quietly("dispatch_fd", consumer.dispatch_fd(notify_socket))) {
            break;
        }
    }

    for (const std::string& topic : topics) {
        ok(("unsubscribe " + topic).c_str(), consumer.unsubscribe(topic));
    }
    ok("disconnect", consumer.disconnect());

    std::cout << "received:" << std::endl;
    for (const auto& topic : session.messages) {
        std::cout << "  " << topic.first << " " << topic.second << std::endl;
    }
    const bool complete =
        session.snapshots_complete == static_cast<int>(topics.size()) && session.failures == 0;
    std::cout << (complete ? "done" : "incomplete") << std::endl;
    return complete ? EXIT_SUCCESS : EXIT_FAILURE;
}
