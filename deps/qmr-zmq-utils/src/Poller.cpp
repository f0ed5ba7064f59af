/*
 * Runs a poll loop on the caller's thread and wakes it for posted tasks from a second thread. The
 * first poll starts that event thread and links the two by a pair of in-process sockets. From then
 * on, `post` queues a task and notifies the event thread, which sends one message; a poll reads it
 * like any other and runs the whole queue. Registered sockets sit in a guarded list that a poll
 * copies when it has changed, so the socket mutex is not held while polling or in handlers.
 */
#include "yrd/Poller.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <zmq.hpp>

#include "yrd/LockingUuidGenerator.h"
#include "yrd/SimpleLatch2.h"
#include "zarn/zarn_Log.h"

namespace yrd {

namespace {

// Returns at once for 0 or a negative time-out, so an unlimited poll (-1) does not sleep after a
// failure.
void sleepMs(int timeout_ms) {
    if (timeout_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    }
}

}  // namespace

// The hand-over between the polling thread's start and the event thread: the events-out socket
// is bound before the events-in socket connects, and each side learns whether the other
// succeeded so that a failed start never leaves either waiting.
struct Poller::StartSignals {
    SimpleLatch2 bound;
    SimpleLatch2 connected;
    bool bound_ok = false;      // written before `bound` counts down
    bool connected_ok = false;  // written before `connected` counts down
};

Poller::Poller(const std::string& name, std::shared_ptr<IPollFactory> poll_factory, size_t batch,
               std::shared_ptr<ISocketFactory> socket_factory)
    : prefix_("[" + name + "] "),
      // A batch of 0 would leave a ready socket unread and the loop spinning on it.
      batch_(batch == 0 ? 1 : batch),
      poll_(poll_factory->create()),
      event_address_("inproc://Events" + LockingUuidGenerator::process().generateString()),
      socket_factory_(std::move(socket_factory)) {}

// The event thread closes its own socket before the join returns; the polling side's socket is
// closed after that. If no poll ever ran there is neither thread nor socket, and both steps are
// skipped.
Poller::~Poller() {
    ZARN_DEBUG(zarn::DEB_TRACE, prefix_ << "~Poller");
    running_ = false;
    {
        // Taking the mutex makes sure the event thread is either waiting (and gets the
        // notification) or has not yet checked the running flag.
        std::lock_guard<std::mutex> lock(task_mutex_);
    }
    event_cv_.notify_all();
    if (event_thread_.joinable()) {
        ZARN_DEBUG(zarn::DEB_TRACE, prefix_ << "Join event thread");
        event_thread_.join();
        ZARN_DEBUG(zarn::DEB_TRACE, prefix_ << "Event thread joined");
    }
    if (events_in_) {
        ZARN_DEBUG(zarn::DEB_TRACE, prefix_ << "Close events in");
        events_in_->close();
        ZARN_DEBUG(zarn::DEB_TRACE, prefix_ << "Events in closed");
    }
}

void Poller::addSocket(const std::string& name, std::shared_ptr<ISocket> socket,
                       MessageHandler handler) {
    if (!handler) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 prefix_ << "Cannot add socket to poller with null MessageHandler");
        return;
    }
    std::lock_guard<std::mutex> lock(socket_mutex_);
    const ISocket* key = socket.get();
    IPoll::Handler poll_handler = [this, handler = std::move(handler),
                                   name](const std::shared_ptr<ISocket>& ready) {
        readSocket(ready, handler, name);
    };
    sockets_.emplace_back(std::move(socket), std::move(poll_handler));
    names_[key] = name;
    changed_ = true;
}

bool Poller::removeSocket(std::shared_ptr<ISocket> socket) {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
        if (it->first == socket) {
            sockets_.erase(it);
            names_.erase(socket.get());
            changed_ = true;
            return true;
        }
    }
    return false;
}

int Poller::poll(int timeout_ms) {
    if (!started_ && !start()) {
        sleepMs(timeout_ms);
        return -1;
    }
    if (changed_.load()) {
        {
            std::lock_guard<std::mutex> lock(socket_mutex_);
            // Cleared under the mutex together with the copy: a later add or remove sets it again
            // for the next poll. Clearing it after the unlock could lose such a change.
            changed_ = false;
            active_ = sockets_;
        }
        poll_->setItems(active_);
    }
    try {
        return poll_->poll(timeout_ms);
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 prefix_ << "Error polling sockets (" << socketNames() << "): " << e.what());
    }
    // Spends the time-out here, so that a caller looping on poll(100) retries about ten times a
    // second instead of spinning.
    sleepMs(timeout_ms);
    return -1;
}

void Poller::post(Task task) {
    if (!task) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Cannot post empty task to poller");
        return;
    }
    {
        // Works before the first poll too: the task waits in the queue, and the event thread finds
        // `pending_` set before its first wait.
        std::lock_guard<std::mutex> lock(task_mutex_);
        tasks_.push_back(std::move(task));
        pending_ = true;
    }
    event_cv_.notify_all();
}

// Takes the socket mutex, which is not recursive, so it must not be called with that mutex held.
// Names come in order of socket address, not of registration.
std::string Poller::socketNames() {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    std::string names;
    for (const auto& entry : names_) {
        if (!names.empty()) {
            names += ", ";
        }
        names += entry.second;
    }
    return names;
}

bool Poller::start() {
    auto signals = std::make_shared<StartSignals>();
    try {
        event_thread_ = std::thread(&Poller::eventThread, this, signals);
    } catch (const std::system_error& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Unable to start event thread: " << e.what());
        return false;
    }
    signals->bound.wait();
    if (!signals->bound_ok) {
        // Joined so that the next poll can try again: assigning a new thread to a joinable
        // std::thread ends the program.
        event_thread_.join();
        return false;
    }
    try {
        events_in_ = socket_factory_->createShared(ZMQ_PAIR);
        events_in_->connect(event_address_);
        signals->connected_ok = true;
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Unable to open events in socket: " << e.what());
    } catch (...) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Unable to open events in socket");
    }
    // Counted down on failure as well, and before the join below: the event thread waits for it
    // and would otherwise never end.
    signals->connected.count_down();
    if (!signals->connected_ok) {
        event_thread_.join();
        if (events_in_) {
            events_in_->close();
            events_in_.reset();
        }
        return false;
    }
    // This sets `changed_`, so the poll that called `start` already includes the event socket. The
    // message's content is ignored; its arrival is the signal.
    addSocket("Event Socket", events_in_, [this](zmq::multipart_t&) { runTasks(); });
    started_ = true;
    return true;
}

void Poller::readSocket(const std::shared_ptr<ISocket>& socket, const MessageHandler& handler,
                        const std::string& name) {
    try {
        // With a batch of 10 and 25 messages waiting, three polls read 10, 10 and 5, and other
        // ready sockets get their turn in between.
        size_t limit = batch_;
        int type = 0;
        size_t length = sizeof(type);
        socket->getsockopt(ZMQ_TYPE, &type, &length);
        if (type == ZMQ_REP) {
            // A reply must go out before the next request can be read.
            limit = 1;
        }
        std::unique_ptr<zmq::multipart_t> nested;
        // A handler is running further up the stack and may still be using `read_buffer_`, so this
        // read must not overwrite it.
        if (reading_) {
            nested = std::make_unique<zmq::multipart_t>();
        }
        zmq::multipart_t& message = nested ? *nested : read_buffer_;
        // Puts the earlier value back on every way out, exceptions included; a nested read
        // therefore leaves the mark set for the outer one.
        struct ReadingMark {
            bool& reading;
            const bool outer;
            ~ReadingMark() { reading = outer; }
        } mark{reading_, reading_};
        reading_ = true;
        for (size_t count = 0; count < limit; ++count) {
            if (!socket->recv(message, ZMQ_DONTWAIT)) {
                break;
            }
            if (message.empty()) {
                continue;
            }
            // Caught inside the loop, so that one failing message does not stop the rest of the
            // batch from being read.
            try {
                handler(message);
            } catch (const std::exception& e) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR,
                         prefix_ << "Error in handler for " << name << ": " << e.what());
            } catch (...) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR,
                         prefix_ << "Error in handler for " << name << ": unknown exception");
            }
        }
        // Frames a handler left behind are not kept until the next wake-up; the list keeps
        // its first block, so the next read allocates nothing.
        message.clear();
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 prefix_ << "Error reading from " << name << ": " << e.what());
    }
}

void Poller::eventThread(std::shared_ptr<StartSignals> signals) {
    try {
        events_out_ = socket_factory_->createShared(ZMQ_PAIR);
        events_out_->bind(event_address_);
        signals->bound_ok = true;
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Unable to open events out socket: " << e.what());
    } catch (...) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Unable to open events out socket");
    }
    const bool bound = signals->bound_ok;
    signals->bound.count_down();
    if (bound) {
        signals->connected.wait();
    }
    if (!bound || !signals->connected_ok) {
        if (events_out_) {
            events_out_->close();
            events_out_.reset();
        }
        return;
    }

    std::unique_lock<std::mutex> lock(task_mutex_);
    while (running_) {
        // While `signalled_` is set, a wake-up is on its way that runTasks has not yet taken.
        // Three posts before it arrives thus cost one message, since runTasks empties the queue.
        if (pending_ && !signalled_) {
            bool sent = false;
            try {
                zmq::message_t wake;
                // Must not block, because the task mutex is held here and `post` and runTasks need
                // it. The empty frame still counts as one part, so readSocket does not skip the
                // message.
                sent = events_out_->send(wake, ZMQ_DONTWAIT);
                if (!sent) {
                    ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Unable to signal on event socket: "
                                                           << zmq_strerror(zmq_errno()));
                }
            } catch (const std::exception& e) {
                ZARN_LOG(zarn::ZARN_LOG_ERROR,
                         prefix_ << "Unable to signal on event socket: " << e.what());
            }
            // A refused wake-up stays pending and is tried again at the next round, else the
            // waiting tasks would never run.
            if (sent) {
                pending_ = false;
                signalled_ = true;
            }
        }
        // Releases the mutex while waiting. The one-second limit brings back a refused wake-up
        // even if nobody posts again.
        event_cv_.wait_for(lock, std::chrono::seconds(1));
    }
    lock.unlock();
    events_out_->close();
}

void Poller::runTasks() {
    std::deque<Task> tasks;
    {
        // The flags are cleared in the same step as the swap, which also takes tasks posted since
        // the wake-up was sent. A task posted from here on needs a new wake-up.
        std::lock_guard<std::mutex> lock(task_mutex_);
        tasks.swap(tasks_);
        signalled_ = false;
        pending_ = false;
    }
    // Run without the task mutex, so that a task may post another one.
    for (Task& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Error in task: " << e.what());
        } catch (...) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, prefix_ << "Error in task: unknown exception");
        }
    }
}

}  // namespace yrd
