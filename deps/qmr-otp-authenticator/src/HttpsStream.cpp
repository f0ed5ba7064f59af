#include "otp/HttpsStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "otp/HostResolver.h"
#include "otp/StepTimeout.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_OpenSslUse.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

constexpr std::chrono::milliseconds HttpsStream::kStepLimit;

namespace {

// How long the I/O context runs at a time inside a zarn::OpenSslUse stretch: a fork that comes
// while a step waits on the network waits this long at most.
constexpr std::chrono::milliseconds kSlice{5};

// OpenSSL's text for an error code of its queue.
std::string openssl_reason(unsigned long code) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
        return reason;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// What OpenSSL could not make, followed by its reason when it queued one on this thread. The
// queue is emptied: nothing of this failure is left for a later OpenSSL call to find.
std::string openssl_failure(const std::string& what, unsigned long code) {
    ERR_clear_error();
    return "OpenSSL could not make " + what +
           (code != 0 ? ": " + openssl_reason(code) : ", and gave no reason");
}

// The client's TLS context, or none with why in `failure`. It is made here and handed to Boost:
// Boost's own constructor goes on with no context when OpenSSL failed without queueing a reason,
// and its next call on it crashes.
std::optional<ssl::context> make_context(std::string& failure) {
    ERR_clear_error();
    SSL_CTX* const handle = SSL_CTX_new(TLS_client_method());
    if (handle == nullptr) {
        failure = openssl_failure("the TLS context", ERR_get_error());
        return std::nullopt;
    }
    ssl::context context(handle);  // owns it from here on
    SSL_CTX_set_options(handle, SSL_OP_NO_COMPRESSION);
    // No protocol version older than TLS 1.2 is offered or accepted.
    SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
    return context;
}

// The port that every request goes to: the service name "https".
constexpr const char* kHttpsPort = "443";

// A failed step's error text: what failed, and that the step's limit passed when it did.
std::string step_failure(const std::string& text, const error_code& ec,
                         std::chrono::milliseconds limit) {
    return ec == beast::error::timeout ? text + ": " + step_timed_out(limit) : text;
}

// A failed step's error text with why it failed: that its limit passed, or the error's own text
// (the system's, for a lookup or a connection).
std::string step_failure_with_reason(const std::string& text, const error_code& ec,
                                     std::chrono::milliseconds limit) {
    return text + ": " + (ec == beast::error::timeout ? step_timed_out(limit) : ec.message());
}

// Where the TLS library takes trusted authorities from, as its default locations name them: a
// variable's value, or "not set". The library passes over a file or folder that it cannot use
// without a word, so what keeps one from serving follows its path: that nothing is there, that it
// is of the other kind, or (for the file, which it reads whole) that it cannot be read.
std::string trust_location(const char* variable, bool folder) {
    const char* value = std::getenv(variable);
    if (value == nullptr) {
        return "not set";
    }
    const std::string path = value;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        return path + ", which does not exist";
    }
    if (ec) {
        return path + ", which cannot be read: " + ec.message();
    }
    const bool is_folder = std::filesystem::is_directory(status);
    if (folder) {
        return is_folder ? path : path + ", which is not a folder";
    }
    if (is_folder) {
        return path + ", which is a folder";
    }
    if (!std::filesystem::is_regular_file(status)) {
        return path + ", which is not a regular file";  // nothing waits for a FIFO's writer
    }
    return std::ifstream(path, std::ios::binary).is_open() ? path : path + ", which cannot be read";
}

// When verifying the peer's certificate is what ended the handshake: why (the verification's
// own text) and where trusted authorities are taken from, to follow the handshake's error text.
// Empty otherwise (the peer went away, no common protocol, ...).
std::string verification_failure(SSL* ssl) {
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) {
        return std::string();
    }
    return std::string(": the server's certificate could not be verified (") +
           X509_verify_cert_error_string(result) + "); " + HttpsStream::trust_locations();
}

// Why a handshake failed when it was not the server's certificate: OpenSSL's reason ("wrong
// version number" for a server that speaks no TLS, "tlsv1 alert protocol version" for one of an
// older version only), or what the connection did. Runs OpenSSL: call inside a zarn::OpenSslUse
// stretch.
std::string handshake_reason(const error_code& ec) {
    if (ec == ssl::error::stream_truncated) {
        return "the connection was closed during the handshake";
    }
    if (ec.category() == asio::error::get_ssl_category()) {
        return openssl_reason(static_cast<unsigned long>(ec.value()));
    }
    return ec.message();
}

using Parser = http::response_parser<http::string_body>;

// An interim answer that comes before the final one (100 Continue, 103 Early Hints): a head
// without a body. 101 Switching Protocols is not one: nothing asked for a switch, and no answer
// to the request would follow it.
bool is_interim(unsigned status) {
    return status / 100 == 1 && status != 101;
}

// Where the status line of the answer at the start of the buffer ends (after its line feed), or 0
// while the buffer holds no whole line within the head's cap.
size_t status_line_end(const beast::flat_buffer& buffer) {
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()),
                                 std::min(buffer.size(), HttpsStream::kHeaderLimit));
    const size_t end = bytes.find('\n');
    return end == std::string_view::npos ? 0 : end + 1;
}

// The status of the whole status line at the start of the buffer, read as the response parser
// reads one (a head of that line alone); 0 when there is none, or it is not valid.
unsigned whole_status(const beast::flat_buffer& buffer) {
    const size_t end = status_line_end(buffer);
    if (end == 0) {
        return 0;
    }
    std::string head(static_cast<const char*>(buffer.data().data()), end);
    head += "\r\n";
    http::response_parser<http::empty_body> parser;
    parser.eager(false);
    error_code ec;
    parser.put(asio::buffer(head), ec);
    return !ec && parser.is_header_done() ? parser.get().result_int() : 0;
}

// Reads one response with fill(buffer) (the status line on its own: see HttpsStream::StatusSeen),
// read_header(parser) and read_rest(parser), under the caps that every response has: head and
// body, and a declared length above the body's cap refused before any of the body is read (the
// parser checks it only when it is fed the head alone). Interim answers before it are read and
// passed over, each under the head's cap. status_seen, when given, is told the final answer's
// status as soon as its status line is in.
template <typename Fill, typename ReadHeader, typename ReadRest>
error_code read_capped(beast::flat_buffer& buffer, Fill fill, ReadHeader read_header,
                       ReadRest read_rest, const HttpsStream::StatusSeen& status_seen,
                       HttpsStream::Response& response) {
    for (;;) {
        error_code ec = fill(buffer);
        if (ec) {
            return ec;
        }
        const unsigned status = whole_status(buffer);
        if (status_seen && status != 0 && !is_interim(status)) {
            status_seen(status);
        }
        Parser parser;
        parser.header_limit(HttpsStream::kHeaderLimit);
        parser.body_limit(HttpsStream::kBodyLimit);
        ec = read_header(parser);
        if (!ec && is_interim(parser.get().result_int())) {
            continue;
        }
        if (!ec) {
            const auto length = parser.content_length();
            if (length && *length > HttpsStream::kBodyLimit) {
                ec = http::error::body_limit;
            }
        }
        if (!ec && !parser.is_done()) {
            ec = read_rest(parser);
        }
        if (!ec) {
            response = parser.release();
        }
        return ec;
    }
}

// A stream with nothing beyond the bytes already in the buffer: a response given whole.
struct EndOfBytes {
    template <typename Buffers>
    size_t read_some(const Buffers&) {
        throw boost::system::system_error(asio::error::eof);
    }
    template <typename Buffers>
    size_t read_some(const Buffers&, error_code& ec) {
        ec = asio::error::eof;
        return 0;
    }
};

}  // namespace

struct HttpsStream::Impl {
    Impl(std::chrono::milliseconds limit, NetworkStop* network_stop, ssl::context&& tls)
        : step_limit(limit),
          stop(network_stop),
          resolver(io_context),
          context(std::move(tls)),
          stream(io_context, context),
          watch(network_stop, [this]() { asio::post(io_context, [this]() { abort(); }); }) {}

    // Ends the step in flight, on the I/O context's thread: it fails as aborted.
    void abort() {
        resolver.cancel();
        beast::get_lowest_layer(stream).close();
    }

    // Whether the stop was requested: a step that fails then was cut short, as the application
    // asked, rather than failing.
    bool stopped() const { return stop != nullptr && stop->requested(); }

    std::chrono::steady_clock::time_point step_deadline() const {
        return std::chrono::steady_clock::now() + step_limit;
    }

    // Starts one step with start(handler) and runs the I/O context until it
    // completes; at the deadline the step fails with beast's timeout error.
    // OpenSSL runs in the start (a TLS step makes its first move at once) and in
    // the handlers that the context runs: both inside a zarn::OpenSslUse stretch,
    // the context one slice at a time, so that a fork never waits for the network.
    template <typename Start>
    error_code run_step(Start start) {
        return run_until(step_deadline(), start);
    }
    template <typename Start>
    error_code run_until(std::chrono::steady_clock::time_point deadline, Start start) {
        if (stop != nullptr && stop->requested()) {
            return asio::error::operation_aborted;
        }
        error_code result = asio::error::would_block;
        {
            const zarn::OpenSslUse openssl;
            beast::get_lowest_layer(stream).expires_at(deadline);
            start([&result](const error_code& ec, auto&&...) { result = ec; });
        }
        io_context.restart();
        while (result == asio::error::would_block && run_slice()) {
        }
        const zarn::OpenSslUse openssl;
        beast::get_lowest_layer(stream).expires_never();
        io_context.poll();
        return result;
    }
    // Runs the I/O context for a slice at most; false when it has nothing left to
    // run, which cannot happen while a step is pending.
    bool run_slice() {
        const zarn::OpenSslUse openssl;
        return io_context.run_one_for(kSlice) != 0 || !io_context.stopped();
    }

    // Looks up host for "https" until the deadline, which ends it as a time-out.
    error_code resolve(const std::string& host, std::chrono::steady_clock::time_point deadline,
                       HostResolver::Results& endpoints) {
        asio::steady_timer timer(io_context, deadline);
        timer.async_wait([this](const error_code& ec) {
            if (!ec) {
                resolver.cancel(beast::error::timeout);
            }
        });
        const error_code ec = run_until(deadline, [this, &host, &endpoints](auto handler) {
            resolver.async_resolve(
                host, "https",
                [&endpoints, handler](const error_code& e, const HostResolver::Results& found) {
                    endpoints = found;
                    handler(e);
                });
        });
        timer.cancel();
        const zarn::OpenSslUse openssl;
        io_context.poll();  // the timer's handler, before the timer goes
        return ec;
    }

    std::chrono::milliseconds step_limit;
    NetworkStop* stop;
    asio::io_context io_context;
    HostResolver resolver;
    ssl::context context;
    beast::ssl_stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    // The connect failed in a way that a new connection would meet again (see exchange).
    bool lasting_failure = false;
    NetworkStop::Watch watch;  // last: no abort is posted once the others start to go
};

// The TLS context and the stream over it are made and freed inside a zarn::OpenSslUse stretch.
HttpsStream::HttpsStream(std::chrono::milliseconds step_limit, NetworkStop* stop) {
    const zarn::OpenSslUse openssl;
    std::optional<ssl::context> context = make_context(setup_failure_);
    if (!context) {
        return;
    }
    try {
        impl_.reset(new Impl(step_limit, stop, std::move(*context)));
    } catch (const boost::system::system_error& e) {
        // The stream's connection (SSL_new): Boost throws OpenSSL's queued reason.
        setup_failure_ = e.code().category() == asio::error::get_ssl_category()
                             ? openssl_failure("the TLS connection", e.code().value())
                             : e.what();
    } catch (const std::exception& e) {
        setup_failure_ = e.what();
    }
}

HttpsStream::~HttpsStream() {
    const zarn::OpenSslUse openssl;
    impl_.reset();
}

std::string HttpsStream::host_field(const std::string& host) {
    error_code not_an_address;
    asio::ip::make_address_v6(host, not_an_address);
    return not_an_address ? host : "[" + host + "]";
}

std::string HttpsStream::trust_locations() {
    const zarn::OpenSslUse openssl;
    const char* file_variable = X509_get_default_cert_file_env();
    const char* dir_variable = X509_get_default_cert_dir_env();
    return std::string("trusted certificate authorities are read from the file ") + file_variable +
           " names (" + trust_location(file_variable, false) + ") and the folder " + dir_variable +
           " names (" + trust_location(dir_variable, true) +
           "), or else the system store: " + X509_get_default_cert_file() + " and " +
           X509_get_default_cert_dir();
}

std::string HttpsStream::describe(const error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

error_code HttpsStream::load_default_certificates() {
    const zarn::OpenSslUse openssl;
    error_code ec;
    impl_->context.set_default_verify_paths(ec);
    return ec;
}

bool HttpsStream::connect(std::string host, std::string& error) {
    // The text says what failed and why; where the host came from follows it.
    const auto fail = [this, &error](const std::string& text, const error_code& ec) {
        error = text + host_origin_;
        ZARN_LOG(failure_level_, zarn::printable_escaped(error) << ", err:" << describe(ec));
        return false;
    };
    // A step that a stop cut short did what the application asked: the caller tells of the stop,
    // and no line tells of a failure.
    const auto stopped = [&error](const std::string& step) {
        error = step + ": stopped";
        return false;
    };
    const std::chrono::milliseconds limit = impl_->step_limit;
    // One limit for the step: the name lookup and the connect.
    const auto deadline = impl_->step_deadline();
    HostResolver::Results endpoints;
    error_code ec = impl_->resolve(host, deadline, endpoints);
    const std::string resolving = "Error resolving host: " + host;
    if (ec && impl_->stopped()) {
        return stopped(resolving);
    }
    if (ec) {
        return fail(step_failure_with_reason(resolving, ec, limit), ec);
    }
    ec = impl_->run_until(deadline, [this, &endpoints](auto handler) {
        beast::get_lowest_layer(impl_->stream).async_connect(endpoints, handler);
    });
    // As a URL names it, so that the port reads as one.
    const std::string connecting =
        "Error connecting to host: " + host_field(host) + ":" + kHttpsPort;
    if (ec && impl_->stopped()) {
        return stopped(connecting);
    }
    if (ec) {
        return fail(step_failure_with_reason(connecting, ec, limit), ec);
    }

    // The host must be the one the certificate names: its IP address for an
    // address literal, else its DNS name, which SNI also carries.
    SSL* ssl_handle = impl_->stream.native_handle();
    error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    bool named = false;
    unsigned long name_error = 0;
    {
        const zarn::OpenSslUse openssl;
        impl_->stream.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        if (!not_an_address) {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = SSL_set1_host(ssl_handle, host.c_str()) == 1 &&
                    SSL_set_tlsext_host_name(ssl_handle, host.c_str()) == 1;
        }
        if (!named) {
            name_error = ERR_get_error();
        }
    }
    const std::string handshake =
        "Error during ssl handshake with host: " + host_field(host) + ":" + kHttpsPort;
    if (!named) {
        impl_->lasting_failure = true;
        const error_code name_ec(static_cast<int>(name_error), asio::error::get_ssl_category());
        std::string why = "the host cannot be checked against the server's certificate";
        if (name_error != 0) {
            const zarn::OpenSslUse openssl;
            why += " (" + openssl_reason(name_error) + ")";
        }
        return fail(handshake + ": " + why, name_ec);
    }
    ec = impl_->run_step(
        [this](auto handler) { impl_->stream.async_handshake(ssl::stream_base::client, handler); });
    if (ec && impl_->stopped()) {
        return stopped(handshake);
    }
    if (ec) {
        std::string why;
        {
            const zarn::OpenSslUse openssl;
            why = verification_failure(ssl_handle);
            // The same certificate comes back on the next connection; a handshake cut short may
            // not.
            impl_->lasting_failure = !why.empty();
            if (why.empty() && ec != beast::error::timeout) {
                why = ": " + handshake_reason(ec);
            }
        }
        return fail(step_failure(handshake + why, ec, limit), ec);
    }
    return true;
}

error_code HttpsStream::write(const Request& request) {
    return impl_->run_step(
        [this, &request](auto handler) { http::async_write(impl_->stream, request, handler); });
}

error_code HttpsStream::read(Response& response, const StatusSeen& status_seen) {
    // One limit for the whole response, head and body.
    const auto deadline = impl_->step_deadline();
    return read_capped(
        impl_->buffer,
        [this, deadline](beast::flat_buffer& buffer) {
            // The status line alone, before the parser reads the head: bytes read past it stay
            // in the buffer, where the parser finds them.
            while (status_line_end(buffer) == 0 && buffer.size() < kHeaderLimit) {
                size_t got = 0;
                const auto space = buffer.prepare(kHeaderLimit - buffer.size());
                const error_code ec = impl_->run_until(deadline, [this, space, &got](auto handler) {
                    impl_->stream.async_read_some(
                        space, [handler, &got](const error_code& e, size_t n) mutable {
                            got = n;
                            handler(e);
                        });
                });
                buffer.commit(got);
                if (ec == asio::error::eof) {
                    // What the parser says of a stream that ends there.
                    return buffer.size() == 0 ? error_code(http::error::end_of_stream)
                                              : error_code(http::error::partial_message);
                }
                if (ec) {
                    return ec;
                }
            }
            return error_code();
        },
        [this, deadline](Parser& parser) {
            return impl_->run_until(deadline, [this, &parser](auto handler) {
                http::async_read_header(impl_->stream, impl_->buffer, parser, handler);
            });
        },
        [this, deadline](Parser& parser) {
            return impl_->run_until(deadline, [this, &parser](auto handler) {
                http::async_read(impl_->stream, impl_->buffer, parser, handler);
            });
        },
        status_seen, response);
}

error_code HttpsStream::parse_response(const std::string& bytes, Response& response,
                                       const StatusSeen& status_seen) {
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
    EndOfBytes end;
    return read_capped(
        buffer,
        // Every byte is in the buffer already.
        [](beast::flat_buffer&) { return error_code(); },
        [&buffer, &end](Parser& parser) {
            error_code ec;
            http::read_header(end, buffer, parser, ec);
            return ec;
        },
        [&buffer, &end](Parser& parser) {
            error_code ec;
            http::read(end, buffer, parser, ec);
            return ec;
        },
        status_seen, response);
}

std::string HttpsStream::receive_reason(const error_code& ec, std::chrono::milliseconds limit) {
    std::string why;
    if (ec == http::error::header_limit) {
        why = "the answer's head is larger than " + std::to_string(kHeaderLimit) +
              " bytes, the most taken";
    } else if (ec == http::error::body_limit) {
        why = "the answer's body is larger than " + std::to_string(kBodyLimit) +
              " bytes, the most taken";
    } else if (ec == beast::error::timeout) {
        why = step_timed_out(limit);
    } else if (ec == http::error::end_of_stream) {
        why = "the connection was closed before any answer came";
    } else if (ec == http::error::partial_message || ec == http::error::short_read) {
        why = "the connection was closed before the whole answer came";
    } else if (ec == ssl::error::stream_truncated) {
        why = "the connection was closed without a TLS close notification";
    } else if (ec.category() == http::make_error_code(http::error::bad_value).category()) {
        const std::string invalid = "the answer is not valid HTTP: ";
        switch (static_cast<http::error>(ec.value())) {
            case http::error::bad_content_length:
                why = invalid +
                      "its Content-Length is not one length (two Content-Length fields that "
                      "differ, a value that is not a number, or a length beside chunked coding)";
                break;
            case http::error::bad_value:
                why = invalid +
                      "a header field's value holds a control character or another character "
                      "that no value may hold";
                break;
            case http::error::bad_field:
                why = invalid + "a header field's name is not valid";
                break;
            case http::error::bad_line_ending:
                why = invalid + "a line of its head does not end in CR LF";
                break;
            case http::error::bad_version:
            case http::error::bad_status:
            case http::error::bad_reason:
                why = invalid + "its status line is not valid (" + ec.message() + ")";
                break;
            case http::error::bad_transfer_encoding:
                why = invalid + "its Transfer-Encoding is not valid";
                break;
            case http::error::bad_chunk:
            case http::error::bad_chunk_extension:
                why = invalid + "its chunked body is not valid";
                break;
            case http::error::bad_obs_fold:
                why = invalid + "a header field is folded over lines";
                break;
            default:
                why = invalid + ec.message();
                break;
        }
    } else if (ec.category() == asio::error::get_ssl_category()) {
        const zarn::OpenSslUse openssl;
        why = openssl_reason(static_cast<unsigned long>(ec.value()));
    } else {
        why = ec.message();
    }
    return zarn::printable_excerpt(why);
}

void HttpsStream::shutdown() {
    impl_->run_step([this](auto handler) {
        // The answer is in whole: the close notification is sent, but the server's is not waited
        // for. A keep-alive service may send it late or never, and would hold each exchange for
        // the step's limit. Marked as received, OpenSSL's shutdown ends once ours is written.
        SSL_set_shutdown(impl_->stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        impl_->stream.async_shutdown(handler);
    });
    beast::get_lowest_layer(impl_->stream).close();
}

bool HttpsStream::exchange(const std::string& host, const std::string& peer, const Request& request,
                           Response& response, std::string& error,
                           std::chrono::milliseconds step_limit, NetworkStop* stop, bool* lasting,
                           zarn::LogSeverity failure_level, const std::string& host_origin,
                           const StatusSeen& status_seen) {
    const auto fail = [&error, step_limit, failure_level](const std::string& text,
                                                          const error_code& ec) {
        error = step_failure(text, ec, step_limit);
        ZARN_LOG(failure_level, zarn::printable_escaped(error) << ", err:" << describe(ec));
        return false;
    };
    HttpsStream stream(step_limit, stop);
    if (!stream.setup_failure().empty()) {
        error =
            "Error setting up TLS for " + peer + " host: " + host + ": " + stream.setup_failure();
        ZARN_LOG(failure_level, zarn::printable_escaped(error));
        return false;
    }
    stream.failure_level_ = failure_level;
    stream.host_origin_ = host_origin;
    error_code ec = stream.load_default_certificates();
    if (ec) {
        return fail("Error loading default certificates", ec);
    }
    if (!stream.connect(host, error)) {
        if (lasting != nullptr) {
            *lasting = stream.impl_->lasting_failure;
        }
        return false;
    }
    // A step that a stop cut short did what the application asked: no line tells of a failure.
    const auto stopped = [&error](const std::string& step) {
        error = step + ": stopped";
        return false;
    };
    const std::string sending = "Error sending request to " + peer + " host: " + host;
    if ((ec = stream.write(request)) && stream.impl_->stopped()) {
        return stopped(sending);
    }
    if (ec) {
        return fail(sending, ec);
    }
    if ((ec = stream.read(response, status_seen)) && stream.impl_->stopped()) {
        return stopped("Error receiving response from " + peer + " host: " + host);
    }
    if (ec) {
        // Why, as the log line's error code alone said it before: what the application sees.
        error = "Error receiving response from " + peer + " host: " + host + ": " +
                receive_reason(ec, step_limit);
        ZARN_LOG(failure_level, zarn::printable_escaped(error) << ", err:" << describe(ec));
        return false;
    }
    stream.shutdown();
    return true;
}

}  // namespace Quessel
}  // namespace Norvane
