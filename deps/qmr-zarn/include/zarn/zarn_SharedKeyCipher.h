#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zarn {

// AES-256-CBC with standard block padding under a shared 32-byte key; every
// encryption uses a fresh random 16-byte IV. The cipher text and the IV are
// returned as separate raw byte strings.
//
// Results: 0 success; the k* codes below for the cipher's own refusals (err
// then holds their text); any other value is the OpenSSL error code of the
// step that failed, with its text in err. Each call starts from an empty
// OpenSSL error queue on its thread and leaves it empty, so an earlier,
// unrelated failure is never reported as its own. Outputs are assigned only on
// success. Calls may overlap on several threads, but not with set_key. The key
// is wiped from memory when it is replaced and when the cipher is destroyed.
class SharedKeyCipher {
public:
    static constexpr int kNoKey = 1;            // "EMPTY SHARED KEY"
    static constexpr int kBadKeyLength = 2;     // the key is not 32 bytes
    static constexpr int kBadIvLength = 3;      // the IV is not 16 bytes
    static constexpr int kInputTooLong = 4;     // more bytes than one call can take
    static constexpr int kUnreportedError = 5;  // a step failed, OpenSSL queued no error;
                                                // err names the step

    static constexpr size_t kKeyLength = 32;
    static constexpr size_t kIvLength = 16;

    SharedKeyCipher() = default;
    SharedKeyCipher(const SharedKeyCipher&) = default;
    SharedKeyCipher& operator=(const SharedKeyCipher&) = default;
    ~SharedKeyCipher();

    void set_key(const std::vector<unsigned char>& key);

    int encrypt(const std::string& plain, std::vector<unsigned char>& cipher_out,
                std::vector<unsigned char>& iv_out, std::string& err) const;
    int decrypt(const std::vector<unsigned char>& cipher, const std::vector<unsigned char>& iv,
                std::string& plain_out, std::string& err) const;

private:
    // Checks the key before use; 0, or a refusal with its text in err.
    int check_key(std::string& err) const;
    // After `step` failed: the last error of this thread's OpenSSL queue (the
    // one the step raised), its text in err, and the queue emptied.
    // kUnreportedError, with err naming the step, when the queue is empty.
    static int openssl_error(const char* step, std::string& err);
    // Overwrites the key's bytes before they are released.
    void wipe_key();

    std::vector<unsigned char> key_;
};

}  // namespace zarn
