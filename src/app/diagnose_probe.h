#pragma once
// The network probes of the diagnosis: each one step, each bounded by a time-out, each closing
// what it opened. One-shot and blocking: the diagnosis is a command, not the daemon's loop.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace lokmar::diagnose {

using std::chrono::milliseconds;

struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::string host;  // numeric: "127.0.0.1", "::1"
    std::string text;  // with the port: "127.0.0.1:1883", "[::1]:443"
};

struct Lookup {
    std::vector<Address> addresses;  // empty on failure
    std::string error;               // why there are none
    bool timed_out = false;
    bool no_such_name = false;  // the DNS answered: the name does not exist
};

// Resolves host and port (numeric or named) within `timeout`. A lookup that outlives it is left to
// finish on a thread of its own: nothing waits for it.
Lookup Resolve(const std::string& host, const std::string& port, milliseconds timeout);

struct Connection {
    int fd = -1;         // connected, blocking; the caller closes it
    std::string peer;    // the address that answered, with its port
    std::string host;    // the same, numeric, without the port
    std::string error;   // why none did (the last address's reason)
    bool refused = false;
    bool timed_out = false;
};

// Connects to the first address that answers, within `timeout` for all of them together.
Connection ConnectTcp(const std::vector<Address>& addresses, milliseconds timeout);

// What a TLS handshake with verification found. Dates are Unix times; 0 when unknown.
struct TlsOutcome {
    bool ok = false;
    std::string error;         // the handshake's own failure, when verification did not fail
    long verify_result = 0;    // X509_V_OK, or the first verification error
    std::string verify_text;   // OpenSSL's words for it
    std::string subject;       // the certificate that failed (or the server's, on success): its CN
    std::string issuer;        // its issuer's CN
    std::string names;         // the names it is for (subject alternative names), joined by ", "
    long long not_before = 0, not_after = 0;
    std::string protocol;      // "TLSv1.3" on success
    bool timed_out = false;
};

// The handshake over `fd` (which stays open; the caller closes it) as the daemon's clients make it:
// the system's trust store (or SSL_CERT_FILE), the host name checked, SNI set.
TlsOutcome HandshakeTls(int fd, const std::string& host, milliseconds timeout);

// What the MQTT probe saw of the broker, and of the hub over it.
struct MqttOutcome {
    bool connected = false;
    int connack = -1;          // the CONNACK code, -1 when none came
    std::string error;         // why there was no CONNACK, or what it means
    long long connect_ms = 0;  // the time to the CONNACK
};

// One MQTT connection: connects with the credentials under `client_id` and, once accepted, runs
// `while_connected` with a publisher and a waiter, then disconnects cleanly.
struct MqttSession {
    // Subscribes and waits for the broker's grant within the time-out; false on failure.
    std::function<bool(const std::string& topic, milliseconds timeout)> subscribe;
    std::function<bool(const std::string& topic, const std::string& payload)> publish;
    // Waits for a message that `match` accepts (given topic and payload) within the time-out;
    // returns its payload, or false when none came.
    std::function<bool(const std::function<bool(const std::string&, const std::string&)>& match, milliseconds timeout,
                       std::string* payload)>
        wait_for;
};

MqttOutcome ProbeMqtt(const std::string& address, int port, const std::string& client_id, const std::string& username,
                      const std::string& password, milliseconds timeout,
                      const std::function<void(MqttSession&)>& while_connected);

// What a CONNACK refusal code means, in words.
std::string ConnackText(int code);

}  // namespace lokmar::diagnose
