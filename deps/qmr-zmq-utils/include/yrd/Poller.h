#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq_addon.hpp>

#include "yrd/IPoll.h"
#include "yrd/IPollFactory.h"
#include "yrd/ISocket.h"
#include "yrd/ISocketFactory.h"

namespace yrd {

// A named poll loop: one thread calls `poll` again and again; each registered socket has a
// handler that receives whole multipart messages, and each poll reads at most `batch` messages
// from each ready socket so that no socket starves the others. Sockets may be added and removed
// from any thread. Tasks given to `post` from any thread run on the polling thread, woken
// through a pair of in-process sockets served by the Poller's event thread.
//
// The Poller never closes the sockets registered with it; their owners do. The polling thread
// must have stopped calling `poll` before the Poller is destroyed.
class Poller {
public:
    using MessageHandler = std::function<void(zmq::multipart_t&)>;
    using Task = std::function<void()>;

    Poller(const std::string& name, std::shared_ptr<IPollFactory> poll_factory, size_t batch,
           std::shared_ptr<ISocketFactory> socket_factory);
    ~Poller();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    void addSocket(const std::string& name, std::shared_ptr<ISocket> socket,
                   MessageHandler handler);
    // True when the socket was registered. It may still be polled once more by a poll that
    // is under way.
    bool removeSocket(std::shared_ptr<ISocket> socket);

    // One poll on the calling thread: the number of ready sockets, 0 when the time-out passed,
    // -1 after a failure (of the poll, or of the first poll's start, which the next poll tries
    // again).
    int poll(int timeout_ms);

    // Queues `task` to run on the polling thread at one of its next polls.
    void post(Task task);

    std::string socketNames();

private:
    bool start();
    void readSocket(const std::shared_ptr<ISocket>& socket, const MessageHandler& handler,
                    const std::string& name);
    struct StartSignals;
    void eventThread(std::shared_ptr<StartSignals> signals);
    void runTasks();

    const std::string prefix_;
    const size_t batch_;
    bool started_ = false;
    std::condition_variable event_cv_;
    std::atomic<bool> changed_{false};
    std::atomic<bool> running_{true};
    bool signalled_ = false;
    bool pending_ = false;
    std::mutex socket_mutex_;
    std::vector<IPoll::Item> active_;
    std::vector<IPoll::Item> sockets_;
    std::shared_ptr<IPoll> poll_;
    std::map<const ISocket*, std::string> names_;
    const std::string event_address_;
    std::thread event_thread_;
    std::deque<Task> tasks_;
    std::mutex task_mutex_;
    std::shared_ptr<ISocket> events_in_;
    std::shared_ptr<ISocket> events_out_;
    std::shared_ptr<ISocketFactory> socket_factory_;
    // The message every read of the polling thread fills: a multipart allocates its frame list
    // when it is made, so one made per read cost two allocations per poll wake-up. A handler
    // that polls again reads into a message of its own (reading_).
    zmq::multipart_t read_buffer_;
    bool reading_ = false;
};

}  // namespace yrd
