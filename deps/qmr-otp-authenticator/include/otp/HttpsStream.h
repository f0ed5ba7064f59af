#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "otp/NetworkStop.h"
#include "zarn/zarn_LogSeverity.h"

namespace Norvane {
namespace Quessel {

// One HTTPS request over one TLS connection, made for it and dropped after it,
// with an I/O context and TLS context of its own. The TLS client:
// - trusts the TLS library's default locations (SSL_CERT_FILE and
//   SSL_CERT_DIR, else its built-in ones) and verifies the peer's chain;
// - checks the certificate against the host (a DNS name, or an IP address for
//   an address literal) and names the host through SNI when it is a name;
// - speaks TLS 1.2 or later, without compression.
// Every step (connect with its name lookup, handshake, write, read, shutdown)
// ends at its time limit as a failure of that step, and at once when the
// stream's NetworkStop is requested (none starts while it is): a step that the
// stop ends logs nothing, and its error text is the step's followed by
// ": stopped" ("Error connecting to host: <host>:443: stopped"), for the caller
// that tells of the stop. Responses are capped: header 8 KiB,
// body 64 KiB. Every use of OpenSSL here runs inside a zarn::OpenSslUse stretch, the I/O context
// in slices of 5 ms, so that a fork waits for no step's network wait.
class HttpsStream {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    static constexpr size_t kHeaderLimit = 8 * 1024;
    static constexpr size_t kBodyLimit = 64 * 1024;
    static constexpr std::chrono::milliseconds kStepLimit{10000};

    // Told the status of the final answer (not an interim one) as soon as its status line is in,
    // before the rest of the answer is read: a service has judged a request by then, whether or
    // not what follows can be read whole (a head or body above its cap, a field that is not
    // valid, a connection that breaks). The status line is read on its own first, from the first
    // bytes of the answer, so that it is known even when the head as a whole cannot be parsed.
    // Called at most once per answer; not called when no whole status line came.
    using StatusSeen = std::function<void(unsigned status)>;

    // Makes the TLS context and the connection over it. When OpenSSL (or the system) cannot,
    // nothing is thrown: setup_failure() says why, and no other member may be called. stop, when
    // not null, must outlive the stream.
    explicit HttpsStream(std::chrono::milliseconds step_limit = kStepLimit,
                         NetworkStop* stop = nullptr);
    ~HttpsStream();
    HttpsStream(const HttpsStream&) = delete;
    HttpsStream& operator=(const HttpsStream&) = delete;

    // Empty once the stream is set up; else why it is not: "OpenSSL could not make the TLS
    // context" or "... the TLS connection", followed by ": " and OpenSSL's reason, or by ", and
    // gave no reason" when it queued none.
    const std::string& setup_failure() const { return setup_failure_; }

    // Loads the default trust anchors; the error, if any.
    boost::system::error_code load_default_certificates();
    // Resolves host for "https" (port 443), connects and completes the verified
    // handshake. False with the error text set and an error logged: "Error
    // resolving host: " + host, or "Error connecting to host: " + host and ":443"
    // (an IPv6 address in brackets), followed by ": timed out after <limit> ms"
    // when the step's limit passed, else by ": " and the system's reason
    // ("Connection refused"); "Error during ssl handshake with host: " + host and
    // ":443", followed by the time-out, or, when the peer's certificate could not
    // be verified, by ": the server's certificate could not be verified (<reason>); "
    // and where trusted authorities are read from, else by ": " and OpenSSL's
    // reason ("wrong version number") or the connection's ("Connection reset by
    // peer", "the connection was closed during the handshake"). Where the host came
    // from, when exchange was told, ends each of them.
    bool connect(std::string host, std::string& error);
    boost::system::error_code write(const Request& request);
    // Reads the answer, passing over interim answers before it (100 Continue, 103 Early Hints);
    // 101 Switching Protocols is taken as the answer, for the caller to refuse. status_seen, when
    // given, is told the final answer's status once its status line is in.
    boost::system::error_code read(Response& response, const StatusSeen& status_seen = {});
    // Sends the TLS close notification and closes the connection, without
    // waiting for the server's notification: a keep-alive service may send it
    // late or never. Called once the whole response is in, so whatever happens
    // here (the peer gone, a write that does not end in time) is ignored.
    void shutdown();

    // One whole request on a new stream: trust anchors, connect, write, read, shutdown. False
    // with the error text set and logged: "Error setting up TLS for " + peer + " host: " + host
    // + ": " and setup_failure(), "Error loading default certificates", the connect step's
    // texts, "Error sending request to " / "Error receiving response from " + peer + " host: " +
    // host, followed for a read by why (receive_reason: the time-out, as connect's; a cap; what is
    // not valid HTTP in the answer; the connection reset, or closed without a TLS close
    // notification). status_seen is passed to read(). `lasting`, when
    // given, says whether a failure would recur on a new connection: the peer's certificate could
    // not be verified (an authority not trusted, a name or address it does not carry, a date it is
    // not valid at), or the host cannot be checked against one; only a change of trust or of the
    // server mends that. The failure is logged at `failure_level`: a caller that tries again lowers
    // it to WARN. `host_origin` ends the text of a failure to reach the host (connect's): where the
    // host came from, as the caller says it ("; the host is ...").
    static bool exchange(const std::string& host, const std::string& peer, const Request& request,
                         Response& response, std::string& error,
                         std::chrono::milliseconds step_limit, NetworkStop* stop = nullptr,
                         bool* lasting = nullptr,
                         zarn::LogSeverity failure_level = zarn::ZARN_LOG_ERROR,
                         const std::string& host_origin = std::string(),
                         const StatusSeen& status_seen = {});

    // A whole response given as its bytes (what a stand-in transport hands over), read as read()
    // reads one from the network, with the same caps, telling status_seen as read() does.
    static boost::system::error_code parse_response(const std::string& bytes, Response& response,
                                                    const StatusSeen& status_seen = {});

    // Why an answer could not be read, as the error text of a failed read says it after ": ":
    // "the answer's head is larger than 8192 bytes, the most taken" (or its body than 65536
    // bytes), "timed out after <limit> ms", "the connection was closed before any answer came",
    // "... before the whole answer came", "... without a TLS close notification", "the answer is
    // not valid HTTP: " and what is not (two Content-Length fields that differ, a control
    // character in a header field's value, ...), or the system's or OpenSSL's reason
    // ("Connection reset by peer"). Escaped and cut as text from outside is
    // (zarn::printable_excerpt).
    static std::string receive_reason(const boost::system::error_code& ec,
                                      std::chrono::milliseconds limit);

    // The Host header's value for a host given as a name or an address: an IPv6 address goes in
    // brackets ("[::1]"), as in a URL; a name or an IPv4 address stands as it is.
    static std::string host_field(const std::string& host);

    // Where trusted certificate authorities are read from, as the error of a certificate that
    // could not be verified names them: "trusted certificate authorities are read from the file
    // SSL_CERT_FILE names (<value>) and the folder SSL_CERT_DIR names (<value>), or else the
    // system store: <file> and <folder>". A value is the variable's, or "not set"; a path that
    // cannot serve is followed by why: ", which does not exist", ", which is a folder" (for the
    // file), ", which is not a folder" (for the folder), ", which is not a regular file" or
    // ", which cannot be read".
    static std::string trust_locations();

    // An error code as the log lines show it: category name, ":", number.
    static std::string describe(const boost::system::error_code& ec);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;  // none when setup_failure_ is not empty
    std::string setup_failure_;
    zarn::LogSeverity failure_level_ = zarn::ZARN_LOG_ERROR;  // of connect's failure line
    std::string host_origin_;  // ends connect's failure text: where the host came from
};

}  // namespace Quessel
}  // namespace Norvane
