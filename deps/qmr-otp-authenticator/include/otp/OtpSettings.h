#pragma once

#include <string>

namespace Norvane {
namespace Quessel {

// What one authentication gives the one-time-password authenticator (OtpAuthenticator::configure).
struct OtpSettings {
    // User name; "user-serial" carries the serial too (the part after the first "-").
    std::string user;
    // Serial of the user's token; used only when `user` holds no "-".
    std::string serial;
    // Names the counter and session files and is sent in the login body.
    std::string key_id;
    // The OTP key as hexadecimal text.
    std::string key;
    // The starting counter as signed decimal text.
    std::string counter;
    // Folder of the counter and session files; empty for the working directory.
    std::string directory;
    // true: the login body names the key id; false: the fixed application and device ids.
    bool key_id_mode = false;
};

}  // namespace Quessel
}  // namespace Norvane
