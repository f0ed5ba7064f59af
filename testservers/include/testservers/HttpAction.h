#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// What a test HTTPS service does with one request: answer it, or misbehave.
struct HttpAction {
    enum Kind {
        RESPOND,  // send the status, header fields and body below
        SILENCE,  // answer nothing and keep the connection open
        CLOSE,    // close the connection without an answer
        // The answer below (a 200 unless set otherwise) in a shape that no client reads whole:
        OVERSIZE_HEADERS,       // its head padded to more than 9,000 bytes (an X-Padding field)
        OVERSIZE_BODY,          // its body replaced with 70,000 bytes
        OVERSIZE_BODY_CHUNKED,  // its body replaced with 70,000 bytes, sent in chunks
        TWO_CONTENT_LENGTHS,    // a second Content-Length field, one more than the first
        CONTROL_IN_HEADER,      // an X-Note field whose value holds a control character (0x01)
        RESET_MID_BODY,  // its head, announcing a body of 1,000 bytes, 500 of them, then a reset
        CUT_MID_BODY,    // as RESET_MID_BODY, then a close without a TLS close notification
        // the answer below, as a keep-alive service sends it, and then neither a close nor an
        // answer to the client's TLS close: the connection stays open until the client closes it
        // or the server's holds are released (HttpsServer::release_holds)
        RESPOND_AND_HOLD,
        // the answer's status line alone (after its interim answers), then nothing: the
        // connection stays open until the client closes it, as a service that stops in the middle
        // of its answer leaves it
        STATUS_LINE_ONLY,
    };

    Kind kind = RESPOND;
    // Queued with the service (HttpService::push_action): the request is answered as the service
    // itself answers it (judging a code as the real service does), in the shape `kind`.
    bool by_service = false;
    // Interim answers (1xx) sent before the answer, in order: each a status line and, for 103,
    // a Link field, without a body.
    std::vector<int> interim;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static HttpAction respond(int status,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string body = std::string());
    static HttpAction misbehave(Kind kind);
    // The answer of `answer` (a RESPOND), then held as RESPOND_AND_HOLD holds it.
    static HttpAction held(HttpAction answer);
    // `answer` with the interim answers of these statuses before it.
    static HttpAction after_interim(std::vector<int> statuses, HttpAction answer);
    // `answer` (a RESPOND) in the shape `kind`.
    static HttpAction shaped(Kind kind, HttpAction answer);
    // The service's own answer to the request, in the shape `kind` (see by_service).
    static HttpAction service_answer(Kind kind);

    // The whole answer as it goes on the wire (Content-Length, or Transfer-Encoding for a chunked
    // body, and Connection, "close" or, for RESPOND_AND_HOLD, "keep-alive", are added); for
    // RESET_MID_BODY and CUT_MID_BODY what goes before the connection ends, for STATUS_LINE_ONLY
    // the status line. Empty for SILENCE and CLOSE.
    std::string to_text() const;
};

// The reason phrase of a status ("Unknown" for one not listed here).
std::string reason_phrase(int status);

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
