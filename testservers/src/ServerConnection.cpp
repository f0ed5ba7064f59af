/*
 * Serves one accepted socket, plain or with TLS, through blocking calls built on a non-blocking
 * descriptor. When a call cannot go on, it polls the socket together with a stop descriptor, so
 * that stopping the server ends the wait. fill() appends received bytes to a buffer from which
 * read_until() and read_exact() cut their results, leaving the rest for the next read. With TLS,
 * accept_tls() must succeed before data is read or written.
 */
#include "testservers/ServerConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Norvane {
namespace Quessel {
namespace TestServers {

ServerConnection::ServerConnection(int fd, int stop_fd, SSL_CTX* tls)
    : fd_(fd), stop_fd_(stop_fd), ssl_(nullptr) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (tls != nullptr) {
        ssl_ = SSL_new(tls);
        if (ssl_ != nullptr) {
            SSL_set_fd(ssl_, fd_);
        }
    }
}

// SSL_set_fd() leaves the descriptor open when the SSL object is freed, so it is closed here,
// after the SSL object that uses it. OpenSSL's error queue belongs to the thread and is emptied so
// that later calls on it do not see old errors.
ServerConnection::~ServerConnection() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    close(fd_);
    ERR_clear_error();
}

// Returns false when the server stops or poll fails; a stop wins even if the socket is ready too.
// An error or hangup on the socket gives true, and the caller's next try then meets it.
bool ServerConnection::wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        return true;
    }
}

bool ServerConnection::accept_tls() {
    if (ssl_ == nullptr) {
        return true;
    }
    for (;;) {
        const int rc = SSL_accept(ssl_);
        if (rc == 1) {
            return true;
        }
        const int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) {
            if (!wait(POLLIN)) {
                return false;
            }
        } else if (err == SSL_ERROR_WANT_WRITE) {
            if (!wait(POLLOUT)) {
                return false;
            }
        } else {
            ERR_clear_error();
            return false;
        }
    }
}

std::string ServerConnection::server_name() const {
    if (ssl_ == nullptr) {
        return std::string();
    }
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
}

// Makes one successful read of up to 4096 bytes. It tries to read before it waits, because TLS may
// hold decrypted bytes that poll cannot see. False means the peer closed, an error, or a stop.
bool ServerConnection::fill() {
    char buffer[4096];
    for (;;) {
        long n = 0;
        if (ssl_ != nullptr) {
            const int rc = SSL_read(ssl_, buffer, sizeof buffer);
            if (rc > 0) {
                n = rc;
            } else {
                const int err = SSL_get_error(ssl_, rc);
                if (err == SSL_ERROR_WANT_READ) {
                    if (!wait(POLLIN)) {
                        return false;
                    }
                    continue;
                }
                // TLS may have to send protocol data before it can read on, so a read can wait for
                // room to write, and a write for input.
                if (err == SSL_ERROR_WANT_WRITE) {
                    if (!wait(POLLOUT)) {
                        return false;
                    }
                    continue;
                }
                ERR_clear_error();
                return false;
            }
        } else {
            n = recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!wait(POLLIN)) {
                    return false;
                }
                continue;
            }
            if (n <= 0) {
                return false;
            }
        }
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

// The delimiter is part of the result: "ab\n\ncd" with "\n\n" gives "ab\n\n" and keeps "cd". The
// limit is checked when no delimiter is found and before more is read, so the result can be longer
// than the limit. On failure the buffered bytes stay and out is not changed.
bool ServerConnection::read_until(const std::string& delimiter, size_t limit, std::string& out) {
    for (;;) {
        const size_t at = pending_.find(delimiter);
        if (at != std::string::npos) {
            out = pending_.substr(0, at + delimiter.size());
            pending_.erase(0, at + delimiter.size());
            return true;
        }
        if (pending_.size() >= limit || !fill()) {
            return false;
        }
    }
}

bool ServerConnection::read_exact(size_t n, std::string& out) {
    while (pending_.size() < n) {
        if (!fill()) {
            return false;
        }
    }
    out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
}

bool ServerConnection::write_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // The cap also keeps the length within the int that SSL_write() takes.
        const size_t chunk = std::min<size_t>(data.size() - done, 16384);
        if (ssl_ != nullptr) {
            const int rc = SSL_write(ssl_, data.data() + done, static_cast<int>(chunk));
            if (rc > 0) {
                done += static_cast<size_t>(rc);
                continue;
            }
            const int err = SSL_get_error(ssl_, rc);
            if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
                if (!wait(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN)) {
                    return false;
                }
                // SSL_write() has to be repeated with the same data and length; done has not
                // moved, so the next pass computes both anew with the same values.
                continue;
            }
            ERR_clear_error();
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = send(fd_, data.data() + done, chunk, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait(POLLOUT)) {
                return false;
            }
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void ServerConnection::wait_for_peer_close() {
    // Whatever the peer still sends is read and dropped.
    while (fill()) {
        pending_.clear();
    }
}

// True means the peer closed or reset the connection, false that the release or stop descriptor
// came first or poll failed. TLS records are taken from under the SSL object, so no TLS read can
// follow.
bool ServerConnection::hold_until_peer_closes(int release_fd) {
    // The socket's own bytes, not TLS records: whatever the peer sends, its close notification
    // included, is dropped unread, and only the end of the TCP connection counts.
    char buffer[4096];
    for (;;) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {release_fd, POLLIN, 0}};
        const int n = poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // What the peer did comes first: a close that came before the release counts as one.
        if (n < 0 || (fds[0].revents == 0 && (fds[1].revents != 0 || fds[2].revents != 0))) {
            return false;
        }
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            return true;  // closed or reset by the peer
        }
    }
}

void ServerConnection::shutdown_tls() {
    if (ssl_ != nullptr) {
        // One call sends the close notification and does not wait for the peer's.
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

bool ServerConnection::wait_until_delivered(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int unacknowledged = 0;
        // For TCP, SIOCOUTQ counts the bytes the peer has not yet acknowledged. It is asked before
        // the deadline is checked, so a zero timeout still gets one look; the poll below is both
        // the 2 ms pause and the watch for a stop.
        if (ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) {
            return false;
        }
        if (unacknowledged == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pollfd fds[1] = {{stop_fd_, POLLIN, 0}};
        if (poll(fds, 1, 2) > 0) {
            return false;  // the server stops
        }
    }
}

void ServerConnection::reset_on_close() {
    // Linger with zero seconds makes close() send a reset and drop unsent data, so anything the
    // peer must get has to be delivered before the destructor runs.
    const linger abort_on_close{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
