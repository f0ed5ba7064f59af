// Cost of one authentication and of its pieces, each beside a baseline:
// - the client's key agreement (OpenSSL, secp521r1: key pair, public key text, shared key)
//   beside the test server's Crypto++ side of the same agreement;
// - one one-time code (Crypto++ HMAC-SHA-512 with the key decoded from text) beside OpenSSL's
//   HMAC over the same bytes;
// - a whole authentication against the test servers on loopback (discovery, the HTTPS login,
//   the key exchange and the HTTPS token fetch) beside a bare verified TLS handshake.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "auth/ConnectionInfo.h"
#include "channels/ChannelMapping.h"
#include "dh/DHWrapper.h"
#include "otp/HttpsStream.h"
#include "otp/OtpAuthenticator.h"
#include "testservers/AuthEnvironment.h"
#include "testservers/CryptoppKeyAgreement.h"
#include "testservers/OtpCode.h"
#include "zarn/zarn_Log.h"

using namespace Norvane::Quessel;

namespace {

void quiet(const zarn::LogRecord*, size_t) {}

// The server's key pair is made once, outside the timing; a new DHWrapper in each iteration puts
// the client's key generation inside it.
void BM_ClientKeyAgreement(benchmark::State& state) {
    TestServers::CryptoppKeyAgreement server;
    const std::string server_key = server.public_key_hex();
    for (auto _ : state) {
        DHWrapper dh;
        std::string error, key;
        dh.generate_keys(error);
        dh.get_public_key(key, error);
        if (dh.compute_shared_secret(server_key, error) != 0) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break.
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(dh.get_key());
    }
}
BENCHMARK(BM_ClientKeyAgreement)->Unit(benchmark::kMicrosecond);

// The mirror of BM_ClientKeyAgreement: here the client's public key is made once and the server
// object is built in each iteration, so its construction is timed along with the agreement.
void BM_Baseline_CryptoppKeyAgreement(benchmark::State& state) {
    DHWrapper client;
    std::string error, client_key;
    client.generate_keys(error);
    client.get_public_key(client_key, error);
    for (auto _ : state) {
        TestServers::CryptoppKeyAgreement server;
        benchmark::DoNotOptimize(server.agree(client_key));
    }
}
BENCHMARK(BM_Baseline_CryptoppKeyAgreement)->Unit(benchmark::kMicrosecond);

void BM_OtpCode(benchmark::State& state) {
    // A writable array, because mkdtemp replaces the six X's in place with the name it made.
    char pattern[] = "/tmp/bench_otp_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    zarn::Logger::set_sink(&quiet);
    OtpAuthenticator otp;
    OtpSettings settings;
    settings.key_id = "k";
    // 128 hex digits decode to 64 bytes of 0xAA, the same key that BM_Baseline_OpenSslHmac uses,
    // so both sides hash with equal keys.
    settings.key = std::string(128, 'A');
    settings.counter = "0";
    settings.directory = pattern;
    otp.configure(settings, true);
    int64_t counter = 0;
    for (auto _ : state) {
        int64_t next = 0;
        benchmark::DoNotOptimize(otp.generate_otp(counter, next));
        // Each code starts from the counter that the previous call handed back, so the iterations
        // form one running sequence from 0.
        counter = next;
    }
    // The file is named after key_id, "k". It has to go first, since rmdir removes only an empty
    // directory.
    std::remove((std::string(pattern) + "/k.data").c_str());
    rmdir(pattern);
}
BENCHMARK(BM_OtpCode);

void BM_Baseline_OpenSslHmac(benchmark::State& state) {
    const std::vector<unsigned char> key(64, 0xAA);
    int64_t counter = 0;
    for (auto _ : state) {
        // The counter moves on with each iteration, so the input changes as it does in BM_OtpCode.
        benchmark::DoNotOptimize(TestServers::otp_code(key, counter++));
    }
}
BENCHMARK(BM_Baseline_OpenSslHmac);

// The servers, the ConnectionInfo and the directory are set up once per call, outside the timing.
// The benchmark library may call this function several times with different iteration counts; each
// call gets a new directory, so its counter starts again from "0".
void BM_FullAuthentication(benchmark::State& state) {
    zarn::Logger::set_sink(&quiet);
    char pattern[] = "/tmp/bench_auth_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    TestServers::AuthEnvironment env;
    // Has to come before the first connection: the test servers' certificates are verified against
    // this CA.
    env.trust_test_ca();
    ConnectionInfo info(std::make_shared<ChannelMapping>());
    OtpSettings settings;
    settings.user = env.options().account.user;
    settings.serial = env.options().account.serial;
    settings.key_id = env.options().account.key_id;
    settings.key = env.key_hex();
    settings.counter = "0";
    settings.directory = pattern;
    settings.key_id_mode = true;
    bool force_input = true;
    for (auto _ : state) {
        Error error = info.request_endpoints(env.auth_host(), false);
        // Each step runs only if the one before it succeeded, so the error tested at the end of
        // the iteration is that of the first step that failed.
        if (error == Error::NoError) {
            error = info.authenticate_otp(settings, force_input, [](const std::string&) {});
        }
        if (error == Error::NoError) {
            error = info.authenticate(env.auth_host());
        }
        if (error != Error::NoError) {
            state.SkipWithError(error.description().c_str());
            // Leaves the loop rather than the function, so the directory is still removed after a
            // failure.
            break;
        }
        force_input = false;  // the counter file carries on
    }
    const std::string command = std::string("rm -rf '") + pattern + "'";
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("could not remove the temporary directory");
    }
}
BENCHMARK(BM_FullAuthentication)->Unit(benchmark::kMillisecond);

void BM_Baseline_TlsHandshake(benchmark::State& state) {
    zarn::Logger::set_sink(&quiet);
    TestServers::AuthEnvironment env;
    env.trust_test_ca();
    for (auto _ : state) {
        // A new stream each time, so loading the certificates is part of the measured time, as is
        // closing the connection when the stream is destroyed.
        HttpsStream stream;
        stream.load_default_certificates();
        std::string error;
        if (!stream.connect(env.options().otp_host, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
}
BENCHMARK(BM_Baseline_TlsHandshake)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
