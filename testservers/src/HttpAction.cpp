/*
 * Describes how a test server reacts to a request and renders the reaction as the bytes of an
 * HTTP/1.1 response. The factory functions fill in an action, and to_text lets its kind bend the
 * message: too long, contradictory or cut short. Holding, resetting or closing the connection is
 * left to the caller, who reads the same kind.
 */
#include "testservers/HttpAction.h"

#include <algorithm>
#include <cstdio>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A status not listed, such as 302, reads "Unknown", which still leaves a well-formed status line.
std::string reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
    }
    return "Unknown";
}

HttpAction HttpAction::respond(int status, std::vector<std::pair<std::string, std::string>> headers,
                               std::string body) {
    HttpAction action;
    action.status = status;
    action.headers = std::move(headers);
    action.body = std::move(body);
    return action;
}

// Like after_interim and shaped, takes an answer by value, changes one field and returns it, so
// the calls can be nested. held and shaped set the same field: the outer one wins.
HttpAction HttpAction::held(HttpAction answer) {
    answer.kind = RESPOND_AND_HOLD;
    return answer;
}

HttpAction HttpAction::after_interim(std::vector<int> statuses, HttpAction answer) {
    answer.interim = std::move(statuses);
    return answer;
}

HttpAction HttpAction::shaped(Kind kind, HttpAction answer) {
    answer.kind = kind;
    return answer;
}

// Carries only a kind. With by_service set, HttpService::handle takes status, headers and body
// from the service's own answer.
HttpAction HttpAction::service_answer(Kind kind) {
    HttpAction action;
    action.kind = kind;
    action.by_service = true;
    return action;
}

HttpAction HttpAction::misbehave(Kind kind) {
    HttpAction action;
    action.kind = kind;
    return action;
}

// Works on copies of the headers and body, so the action itself stays unchanged and can be
// rendered again.
std::string HttpAction::to_text() const {
    std::vector<std::pair<std::string, std::string>> fields = headers;
    std::string content = body;
    bool chunked = false;
    std::string length = std::to_string(content.size());
    std::string sent_body;  // what goes of the body when the connection ends in its middle
    switch (kind) {
        case SILENCE:
        case CLOSE:
            return std::string();
        case OVERSIZE_HEADERS:
            fields.emplace_back("X-Padding", std::string(9000, 'p'));
            break;
        case OVERSIZE_BODY:
            content.assign(70000, 'b');
            // The length was taken from the scripted body, which has just been replaced.
            length = std::to_string(content.size());
            break;
        case OVERSIZE_BODY_CHUNKED:
            content.assign(70000, 'b');
            chunked = true;
            break;
        case TWO_CONTENT_LENGTHS:
            // The regular Content-Length still follows below, so a body of 5 bytes is announced
            // first as 6 and then as 5.
            fields.emplace_back("Content-Length", std::to_string(content.size() + 1));
            break;
        case CONTROL_IN_HEADER:
            // The literal is split because a hexadecimal escape takes in every hexadecimal digit
            // after it: "\x01b" would be the single character 0x1b.
            fields.emplace_back("X-Note", std::string("a\x01") + "b");
            break;
        case RESET_MID_BODY:
        case CUT_MID_BODY:
            // Announces 1000 bytes and sends 500, so the client is still waiting for the other
            // half when the connection ends. The scripted body is not sent.
            length = "1000";
            sent_body.assign(500, 'b');
            break;
        case RESPOND:
        case RESPOND_AND_HOLD:
        case STATUS_LINE_ONLY:
            break;
    }
    std::string text;
    for (const int interim_status : interim) {
        text += "HTTP/1.1 " + std::to_string(interim_status) + " " + reason_phrase(interim_status) +
                "\r\n";
        if (interim_status == 103) {
            text += "Link: </style.css>; rel=preload; as=style\r\n";
        }
        // Each interim response is a head of its own and needs its own empty line before the final
        // status line.
        text += "\r\n";
    }
    text += "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    // The head stays open: neither a field nor the closing empty line follows.
    if (kind == STATUS_LINE_ONLY) {
        return text;
    }
    for (const auto& field : fields) {
        text += field.first + ": " + field.second + "\r\n";
    }
    text += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + length + "\r\n";
    text +=
        kind == RESPOND_AND_HOLD ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (kind == RESET_MID_BODY || kind == CUT_MID_BODY) {
        return text + sent_body;
    }
    if (chunked) {
        constexpr size_t kChunk = 10000;
        char size[16];
        for (size_t at = 0; at < content.size(); at += kChunk) {
            const size_t n = std::min(kChunk, content.size() - at);
            // Chunk sizes are hexadecimal: 70000 bytes go out as seven chunks of 10000, each
            // headed "2710", and a chunk of size 0 ends the body.
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            text += size + content.substr(at, n) + "\r\n";
        }
        return text + "0\r\n\r\n";
    }
    return text + content;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
