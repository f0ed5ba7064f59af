// Starts the test servers from the command line, for the demo and for trying
// the library by hand: the authentication server, the one-time-password
// service, the session service and the broadcast server, all on one loopback
// address. It prints what a client needs, one "name value" line each (the
// topics it publishes among them), then "ready", and runs until it receives
// SIGINT or SIGTERM; then it prints "stopping" and the counter it reached.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "testservers/LiveEnvironment.h"
#include "testservers/OtpCode.h"
#include "testservers/ReplayHost.h"

using Norvane::Quessel::TestServers::AuthEnvironment;
using Norvane::Quessel::TestServers::BroadcastServer;
using Norvane::Quessel::TestServers::hex_to_bytes;
using Norvane::Quessel::TestServers::LiveEnvironment;
using Norvane::Quessel::TestServers::ReplayHost;

namespace {

// Live updates per second, shared by every instrument, unless --publish-rate says otherwise:
// enough for an application tried against the program to see live data on every instrument
// within a second or so, too few to load the machine.
constexpr int kDefaultPublishRate = 10;

// The usage text, with the topics the broadcast server publishes.
std::string usage() {
    // Taken from the server's own list, so the help and the "topics" line printed at start name
    // the same instruments.
    std::string topics;
    for (const std::string& topic : BroadcastServer::default_instruments()) {
        topics += "  " + topic + "\n";
    }
    return "usage: nvqqx_testserver [--host ADDRESS] [--auth-port PORT] [--ca-file PATH]\n"
           "                        [--user NAME] [--serial SERIAL] [--key-id ID] [--key HEX]\n"
           "                        [--counter N] [--broadcast-port BASE] [--publish-rate N]\n"
           "                        [--replay-port BASE] [--help]\n"
           "Defaults: host 127.0.0.1 (127.0.0.0/8 or localhost only), auth port 7000\n"
           "(0: any free port, printed in auth_host),\n"
           "user alice, serial 1234, key id key-1, a random 64-byte key, counter 0.\n"
           "The one-time-password and session services listen on port 443 of the host,\n"
           "where the library always connects: run as root, allow unprivileged binds of\n"
           "port 443 (sysctl net.ipv4.ip_unprivileged_port_start=443), or give the\n"
           "program the capability cap_net_bind_service (setcap).\n"
           "--ca-file: where to copy the test CA certificate that clients\n"
           "must trust (SSL_CERT_FILE). --broadcast-port: the broadcast server's control,\n"
           "recovery, snapshot, two data and compressed data ports from BASE on (default:\n"
           "any free ports). --publish-rate: live updates per second, shared by every\n"
           "instrument (default " +
           std::to_string(kDefaultPublishRate) +
           ", so that a subscription sees live data; 0: none).\n"
           "--replay-port: also a replay host (plain requests, plain one-time topics),\n"
           "control port BASE and data ports BASE+1 and BASE+2 (0: any free ports).\n"
           "On SIGINT or SIGTERM it prints \"stopping\" and \"counter N\", the counter it\n"
           "reached. To restart it under a running application, so that the application's\n"
           "connection recovery logs in again, give the same options with --key the key it\n"
           "printed and --counter N (with --broadcast-port it comes back on the same ports).\n"
           "The broadcast server publishes these instrument topics (a subscription to a\n"
           "prefix such as 7|EQ| takes every instrument under it):\n" +
           topics;
}

// The options above that take a value (--help takes none).
bool is_option(const std::string& flag) {
    static const char* const kOptions[] = {
        "--host", "--auth-port",      "--ca-file",      "--user",        "--serial", "--key-id",
        "--key",  "--broadcast-port", "--publish-rate", "--replay-port", "--counter"};
    // Lets main tell an unknown option from a known one that lacks its value. A new option has to
    // be added here as well as to the chain in main.
    return std::find(std::begin(kOptions), std::end(kOptions), flag) != std::end(kOptions);
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host.compare(0, 4, "127.") == 0;
}

bool parse_port(const std::string& text, uint16_t& port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535: "80x" stops at the x, and "70000" is too
    // large. 0 is refused because it asks for any free port, which the callers that allow it test
    // for themselves. On failure port is left as it was.
    if (text.empty() || *end != '\0' || value == 0 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    LiveEnvironment::Options live;
    // A reference into live, so that what is set through it reaches the LiveEnvironment made from
    // live further down.
    AuthEnvironment::Options& options = live.auth;
    options.otp_host = "127.0.0.1";
    options.auth_port = 7000;
    std::string ca_copy;
    double publish_rate = kDefaultPublishRate;
    bool with_replay = false;
    ReplayHost::Options replay;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Arguments are taken in order, so a bad option placed before --help is reported instead
        // of the help.
        if (flag == "--help" || flag == "-h") {
            std::cout << usage();
            return 0;
        }
        if (!is_option(flag)) {
            std::cerr << "unknown option " << flag << "\n" << usage();
            return 2;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value after " << flag << "\n" << usage();
            return 2;
        }
        // The next argument is taken whatever it looks like: "--user --key" sets the user to
        // "--key".
        const std::string value = argv[++i];
        bool ok = true;
        if (flag == "--host") {
            options.otp_host = value;
            ok = is_loopback(value);
        } else if (flag == "--auth-port") {
            // Replaces the default 7000 first, so that "0" leaves 0, any free port, while another
            // number is filled in by parse_port.
            options.auth_port = 0;
            ok = value == "0" || parse_port(value, options.auth_port);
        } else if (flag == "--ca-file") {
            ca_copy = value;
        } else if (flag == "--user") {
            options.account.user = value;
        } else if (flag == "--serial") {
            options.account.serial = value;
        } else if (flag == "--key-id") {
            options.account.key_id = value;
        } else if (flag == "--key") {
            options.account.key = hex_to_bytes(value);
            ok = !options.account.key.empty();
        } else if (flag == "--broadcast-port") {
            uint16_t base = 0;
            // Six ports in a row are needed, so 65530 is the highest base; a larger one would wrap
            // around in uint16_t. Base 7100 gives control 7100, recovery 7101, snapshot 7102, data
            // 7103 and 7104, and compressed 7105. A refused base still runs through the
            // assignments, but the program ends at the check after the chain.
            ok = parse_port(value, base) && base <= 65535 - 5;
            BroadcastServer::Options& b = live.broadcast;
            b.control_port = base;
            b.recovery_port = static_cast<uint16_t>(base + 1);
            b.snapshot_port = static_cast<uint16_t>(base + 2);
            b.data_ports[0] = static_cast<uint16_t>(base + 3);
            b.data_ports[1] = static_cast<uint16_t>(base + 4);
            b.compressed_port = static_cast<uint16_t>(base + 5);
        } else if (flag == "--replay-port") {
            uint16_t base = 0;
            with_replay = true;
            // Three ports in a row are needed, so the highest base is 65533. With "0" base stays
            // 0, and the ports keep the values ReplayHost::Options gives them.
            ok = value == "0" || (parse_port(value, base) && base <= 65535 - 2);
            if (base != 0) {
                replay.control_port = base;
                replay.data_ports[0] = static_cast<uint16_t>(base + 1);
                replay.data_ports[1] = static_cast<uint16_t>(base + 2);
            }
        } else if (flag == "--publish-rate") {
            char* end = nullptr;
            publish_rate = std::strtod(value.c_str(), &end);
            // The text must be used up to its end, so "10x" is refused. The comparison refuses
            // negative rates and also "nan", for which it is false.
            ok = !value.empty() && *end == '\0' && publish_rate >= 0;
        } else if (flag == "--counter") {
            char* end = nullptr;
            options.account.counter = std::strtoll(value.c_str(), &end, 10);
            // strtoll leaves end at the first character it cannot use, so "42" passes and "42x"
            // does not.
            ok = !value.empty() && *end == '\0';
        } else {
            // Reached only when is_option() accepts an option that has no branch here.
            ok = false;
        }
        if (!ok) {
            std::cerr << "bad argument: " << flag << " " << value << "\n" << usage();
            // Exit status 2 stands for a mistake on the command line, 1 for a failure while
            // starting or running.
            return 2;
        }
    }
    // Filled in after the options are read, so an explicitly empty value gets the default too.
    if (options.account.user.empty()) {
        options.account.user = "alice";
    }
    if (options.account.serial.empty()) {
        options.account.serial = "1234";
    }
    if (options.account.key_id.empty()) {
        options.account.key_id = "key-1";
    }
    // Set after the loop, because --host may have changed the address.
    options.session_host = options.otp_host;

    // The servers' threads must not take the signals: this thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this has to come before the
    // first server is made. A signal that arrives during start-up stays pending and is taken by
    // sigwait later, which ends the program in the normal way.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // Failing here ends the program before the servers below are made.
        if (!BroadcastServer::install_field_map(BroadcastServer::default_field_map())) {
            std::cerr << "nvqqx_testserver: cannot load the field map\n";
            return 1;
        }
        // Lives inside the try block, so the servers are torn down when the block is left, whether
        // by a signal, an early return or an exception.
        LiveEnvironment live_environment(live);
        AuthEnvironment& environment = live_environment.auth();
        // The replay host is given the numeric address in place of the name localhost; other hosts
        // go through unchanged.
        replay.host = options.otp_host == "localhost" ? std::string("127.0.0.1") : options.otp_host;
        // Stays null without --replay-port. Declared after live_environment, it is destroyed
        // before it.
        std::unique_ptr<ReplayHost> replay_host;
        if (with_replay) {
            replay_host = std::make_unique<ReplayHost>(replay);
        }
        BroadcastServer& broadcast = live_environment.broadcast();
        // A rate of 0 skips publishing altogether. At the default 10 a second, the count passed
        // below would last about 3,000 years.
        if (publish_rate > 0) {
            // Runs as long as the server does.
            broadcast.publish({}, 1000000000000ull, publish_rate);
        }
        std::string ca_file = environment.certificates().ca_file();
        // The file the certificates write has a new random directory name on each run and is
        // removed with them, so --ca-file gives clients a path they can know beforehand.
        if (!ca_copy.empty()) {
            std::ifstream in(ca_file, std::ios::binary);
            std::ofstream out(ca_copy, std::ios::binary | std::ios::trunc);
            // Inserting a stream buffer sets the fail bit when no character is copied, so a source
            // that cannot be opened or is empty is reported by the test below, just like an
            // unwritable target.
            out << in.rdbuf();
            if (!out) {
                std::cerr << "cannot write " << ca_copy << "\n";
                return 1;
            }
            // From here the printed path is the copy. Its stream closes at the end of this block,
            // so the file is complete before "ready" appears.
            ca_file = ca_copy;
        }
        // The values come from the running servers and not from the command line, because free
        // ports and a random key are known only now.
        std::cout << "auth_host " << environment.auth_host() << "\n"
                  << "ca_file " << ca_file << "\n"
                  << "user " << environment.options().account.user << "\n"
                  << "serial " << environment.options().account.serial << "\n"
                  << "key_id " << environment.options().account.key_id << "\n"
                  << "key " << environment.key_hex() << "\n"
                  << "counter " << environment.options().account.counter << "\n"
                  << "broadcast_control " << broadcast.control_endpoint() << "\n"
                  << "broadcast_recovery " << broadcast.recovery_endpoint() << "\n"
                  << "broadcast_snapshot " << broadcast.snapshot_endpoint() << "\n"
                  << "broadcast_host " << broadcast.broadcast_host() << "\n"
                  << "data_ports " << broadcast.data_port(0) << " " << broadcast.data_port(1) << " "
                  << broadcast.compressed_port() << "\n"
                  << "topics";
        for (const std::string& topic : BroadcastServer::default_instruments()) {
            std::cout << " " << topic;
        }
        std::cout << "\n";
        // These two lines appear only with --replay-port, so a program reading the output must
        // cope without them.
        if (replay_host) {
            std::cout << "replay_host " << replay_host->control_endpoint() << "\n"
                      << "replay_data_ports " << replay_host->data_port(0) << " "
                      << replay_host->data_port(1) << "\n";
        }
        // Printed once every server is up, as the sign that clients may connect. endl matters
        // here: output to a pipe is buffered, and without the flush a waiting reader would see
        // nothing while the program sits in sigwait.
        std::cout << "ready" << std::endl;
        int received = 0;
        // Takes the blocked signal synchronously, with no handler involved, so the code after it
        // is ordinary code that may print and use the servers, which are still running.
        sigwait(&signals, &received);
        // The counter of the next code it would accept: a restart under a running application
        // takes it with the same --key, so that the application's recovery logs in again.
        std::cout << "stopping\n"
                  << "counter " << environment.otp().counter() << std::endl;
    } catch (const std::exception& e) {
        // Start-up failures thrown as exceptions, such as a port that cannot be bound, end here,
        // after the servers made in the try block have been destroyed.
        std::cerr << "nvqqx_testserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
