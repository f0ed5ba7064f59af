/*
 * Relays TCP connections between a listening port chosen by the kernel and one fixed target, with
 * a single thread that polls every socket. hold() freezes the connections that exist when the
 * thread takes up the request: they stay open but carry nothing more. Only the thread touches
 * pairs_ until it is joined, so hold() and the destructor just set a flag and write a byte to the
 * wake pipe.
 */
#include "testservers/TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace {

constexpr size_t kChunk = 64 * 1024;

sockaddr_in make_address(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        throw std::runtime_error("tcp relay: not an IPv4 address: " + address);
    }
    return sa;
}

// Both sockets of a pair get this, so that a peer that stops reading cannot block the one thread
// that serves all pairs.
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// Reads what is waiting into out; false when the peer has closed or failed.
bool read_into(int fd, std::string& out) {
    char buffer[kChunk];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            // One chunk per call is enough: poll reports the socket again while more is waiting,
            // and the other pairs get their turn.
            out.append(buffer, static_cast<size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 is the peer's end of stream and gives false; errno means something only
        // when got is negative.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Writes as much of pending as the socket takes; false when the peer has gone.
bool write_from(int fd, std::string& pending) {
    while (!pending.empty()) {
        // MSG_NOSIGNAL turns a write to a departed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        const ssize_t sent = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            pending.erase(0, static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(const std::string& address, const std::string& target_address,
                   uint16_t target_port)
    : address_(address), target_address_(target_address), target_port_(target_port) {
    make_address(target_address, target_port);  // refused here rather than on the thread
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = make_address(address, 0);
    if (listen_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Kept before close, which may change errno.
        const int error = errno;
        if (listen_fd_ >= 0) {
            close(listen_fd_);
        }
        throw std::runtime_error("tcp relay: cannot listen on " + address + ": " +
                                 std::strerror(error));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // The socket was bound to port 0, so the number the kernel picked has to be read back.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    // Started last, because run() uses the listening socket and the wake pipe at once, and a throw
    // above must not meet a running thread.
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    // Set before the byte is written, so that the thread finds it when poll wakes. Without the
    // byte it could sit in poll, which has no timeout, and the join would not return.
    stop_ = true;
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    for (Pair& pair : pairs_) {
        close_pair(pair);
    }
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

std::string TcpRelay::endpoint() const {
    return "tcp://" + address_ + ":" + std::to_string(port_);
}

void TcpRelay::hold() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The pairs are marked by the thread, as mutex_ guards this flag and not pairs_. hold()
        // therefore returns before the freeze is in force, and a round already under way may still
        // forward bytes.
        hold_pending_ = true;
    }
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
}

void TcpRelay::run() {
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (hold_pending_) {
                hold_pending_ = false;
                for (Pair& pair : pairs_) {
                    pair.held = true;
                }
            }
        }
        std::vector<pollfd> items;
        // Fixed layout: entry 0 is the wake pipe, entry 1 the listener, and pair i has its client
        // at 2 + 2 * i and its server at 3 + 2 * i. Pair 1, for instance, uses entries 4 and 5.
        items.push_back({wake_[0], POLLIN, 0});
        items.push_back({listen_fd_, POLLIN, 0});
        for (const Pair& pair : pairs_) {
            // A held pair only watches for its client to give up (and close).
            const short client =
                pair.held ? POLLRDHUP
                          : static_cast<short>((pair.to_client.empty() ? POLLIN : POLLOUT));
            // A socket is polled for writing while bytes for it are pending and for reading
            // otherwise. Asking for POLLOUT with nothing to send would make poll return at once,
            // over and over.
            const short server =
                pair.held ? 0 : static_cast<short>(pair.to_server.empty() ? POLLIN : POLLOUT);
            items.push_back({pair.client, client, 0});
            items.push_back({pair.server, server, 0});
        }
        if (poll(items.data(), items.size(), -1) < 0) {
            continue;  // interrupted
        }
        if (items[0].revents != 0) {
            char drain[64];
            // The pipe is nonblocking, so the loop ends when it is empty; several hold() calls may
            // be answered by one wake-up.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 0; i < pairs_.size();) {
            if (carry(pairs_[i], items[2 + 2 * i].revents, items[3 + 2 * i].revents)) {
                ++i;
                continue;
            }
            close_pair(pairs_[i]);
            pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
            // The two poll entries go with their pair and i stays put, which keeps the layout in
            // step. When pair 0 is removed, the old pair 1 becomes pair 0 and its entries move
            // from 4 and 5 to 2 and 3.
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(2 + 2 * i),
                        items.begin() + static_cast<std::ptrdiff_t>(4 + 2 * i));
        }
        // New pairs are added only after the loop above, since they have no entries in items and
        // the loop would index past its end.
        if (items[1].revents != 0) {
            accept_one();
        }
    }
}

void TcpRelay::accept_one() {
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return;
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = make_address(target_address_, target_port_);
    if (server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // The client sees its connection closed, as when the server is not there.
        close(client);
        if (server >= 0) {
            close(server);
        }
        return;
    }
    // Done only now, so that the connect above blocks until it has an outcome instead of returning
    // EINPROGRESS.
    set_nonblocking(client);
    set_nonblocking(server);
    Pair pair;
    pair.client = client;
    pair.server = server;
    pairs_.push_back(pair);
    ++accepted_;
}

bool TcpRelay::carry(Pair& pair, short client_events, short server_events) {
    if (pair.held) {
        // Bytes from either side stay unread in the kernel, and the server's events are ignored;
        // only the client's closing or failing ends a held pair.
        return (client_events & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    }
    if ((client_events | server_events) & (POLLHUP | POLLERR)) {
        return false;
    }
    if ((client_events & POLLIN) && !read_into(pair.client, pair.to_server)) {
        return false;
    }
    if ((server_events & POLLIN) && !read_into(pair.server, pair.to_client)) {
        return false;
    }
    // Data just read is sent on in the same round. What a socket does not take stays in its
    // buffer, and the next round polls that socket for POLLOUT.
    return write_from(pair.server, pair.to_server) && write_from(pair.client, pair.to_client);
}

void TcpRelay::close_pair(Pair& pair) {
    close(pair.client);
    close(pair.server);
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
