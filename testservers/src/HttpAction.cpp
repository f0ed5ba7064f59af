#include "testservers/HttpAction.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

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

HttpAction HttpAction::held(HttpAction answer) {
    answer.kind = RESPOND_AND_HOLD;
    return answer;
}

HttpAction HttpAction::after_interim(std::vector<int> statuses, HttpAction answer) {
    answer.interim = std::move(statuses);
    return answer;
}

HttpAction HttpAction::misbehave(Kind kind) {
    HttpAction action;
    action.kind = kind;
    return action;
}

std::string HttpAction::to_text() const {
    std::vector<std::pair<std::string, std::string>> fields = headers;
    std::string content = body;
    switch (kind) {
        case SILENCE:
        case CLOSE:
            return std::string();
        case OVERSIZE_HEADERS:
            fields.emplace_back("X-Padding", std::string(9000, 'p'));
            break;
        case OVERSIZE_BODY:
            content.assign(70000, 'b');
            break;
        case RESPOND:
        case RESPOND_AND_HOLD:
            break;
    }
    const int code = kind == RESPOND || kind == RESPOND_AND_HOLD ? status : 200;
    std::string text;
    for (const int interim_status : interim) {
        text += "HTTP/1.1 " + std::to_string(interim_status) + " " + reason_phrase(interim_status) +
                "\r\n";
        if (interim_status == 103) {
            text += "Link: </style.css>; rel=preload; as=style\r\n";
        }
        text += "\r\n";
    }
    text += "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
    for (const auto& field : fields) {
        text += field.first + ": " + field.second + "\r\n";
    }
    text += "Content-Length: " + std::to_string(content.size()) + "\r\n";
    text +=
        kind == RESPOND_AND_HOLD ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return text + content;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
