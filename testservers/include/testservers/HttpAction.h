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
        RESPOND,           // send the status, header fields and body below
        SILENCE,           // answer nothing and keep the connection open
        CLOSE,             // close the connection without an answer
        OVERSIZE_HEADERS,  // a 200 answer whose head is larger than any client takes
        OVERSIZE_BODY,     // a 200 answer with a body of 70,000 bytes
        // the answer below, as a keep-alive service sends it, and then neither a close nor an
        // answer to the client's TLS close: the connection stays open until the client closes it
        // or the server's holds are released (HttpsServer::release_holds)
        RESPOND_AND_HOLD,
    };

    Kind kind = RESPOND;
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

    // The whole answer as it goes on the wire (Content-Length and Connection,
    // "close" or, for RESPOND_AND_HOLD, "keep-alive", are added); empty for
    // SILENCE and CLOSE.
    std::string to_text() const;
};

// The reason phrase of a status ("Unknown" for one not listed here).
std::string reason_phrase(int status);

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
