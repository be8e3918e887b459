/*
 * Tests step by step whether a peer can be reached: name lookup, TCP connect, TLS handshake with
 * certificate verification, and an MQTT login with a short session on top. The addresses from
 * Resolve are what ConnectTcp walks, and HandshakeTls works on a descriptor that is already
 * connected, while ProbeMqtt opens its own connection from an address and a port. Failures of the
 * peer come back as text and flags in the result structs. OpenSSL and mosquitto report through
 * callbacks that write into a local variable of the running probe, so that variable must outlive
 * the library's object.
 */
#include "app/diagnose_probe.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud/tls_client.h"

namespace lokmar::diagnose {
namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped at zero because poll takes a negative time as no limit at all. The cast
// drops fractions: with 0.7 ms left the answer is already 0, which callers treat as expired.
milliseconds Left(Clock::time_point deadline) {
    return std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

void Name(const sockaddr* sa, socklen_t len, Address& a) {
    char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
    // The numeric flags keep this from asking the DNS for a reverse name, which could block for
    // long.
    if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        a.text = "?";
        return;
    }
    a.host = host;
    a.text = sa->sa_family == AF_INET6 ? "[" + a.host + "]:" + serv : a.host + ":" + serv;
}

}  // namespace

Lookup Resolve(const std::string& host, const std::string& port, milliseconds timeout) {
    // getaddrinfo cannot be cancelled or bounded: it runs on a thread that nothing waits for, and
    // the answer is taken only if it comes in time.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Lookup out;
    };
    // Shared by the caller and the thread, so whichever ends last frees it. After a time-out the
    // caller is gone, and the late thread still has a valid place to write.
    auto state = std::make_shared<State>();
    std::thread([state, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo would list the same address once for each type, and
        // ConnectTcp would try it repeatedly.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        Lookup out;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0) {
            // For EAI_SYSTEM the real reason is in errno, which belongs to this thread and so must
            // be read here.
            out.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
            out.no_such_name = rc == EAI_NONAME || rc == EAI_NODATA;
        } else {
            for (addrinfo* ai = res; ai; ai = ai->ai_next) {
                Address a;
                // Copied out, since the list is freed below. sockaddr_storage is large enough for
                // either IP family.
                std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
                a.len = ai->ai_addrlen;
                Name(ai->ai_addr, ai->ai_addrlen, a);
                out.addresses.push_back(std::move(a));
            }
            ::freeaddrinfo(res);
        }
        // The lock is taken only once the result is complete, so the slow lookup never holds up
        // the waiting caller.
        std::lock_guard l(state->mu);
        state->out = std::move(out);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock l(state->mu);
    // The predicate covers spurious wake-ups and an answer that came before the wait began.
    if (!state->cv.wait_for(l, timeout, [&] { return state->done; })) {
        Lookup out;
        out.timed_out = true;
        out.error = "no answer within " + std::to_string(timeout.count()) + " ms";
        return out;
    }
    return state->out;
}

// Tries the addresses in order against one common deadline. With 4000 ms, a first address that
// refuses after 5 ms leaves 3995 ms to the next, but one that stays silent uses up the whole time
// and the rest are not tried.
Connection ConnectTcp(const std::vector<Address>& addresses, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Connection c;
    for (const Address& a : addresses) {
        // Non-blocking, so that connect returns at once and poll can bound the wait; a blocking
        // connect would follow the system's own, much longer time-out.
        const int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            c.error = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                const int n = ::poll(&p, 1, static_cast<int>(Left(deadline).count()));
                if (n == 0) {
                    err = ETIMEDOUT;
                } else {
                    // A writable socket only says that the attempt has ended. SO_ERROR holds how:
                    // 0 for connected, otherwise the reason, such as ECONNREFUSED.
                    socklen_t len = sizeof err;
                    err = 0;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        if (err == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            c.fd = fd;
            c.peer = a.text;
            c.host = a.host;
            c.error.clear();
            // Clears what earlier addresses left behind, so a success carries no old failure.
            c.refused = c.timed_out = false;
            return c;
        }
        ::close(fd);
        // Both flags are overwritten for each address, so they match the error text, which also
        // describes the last attempt.
        c.refused = err == ECONNREFUSED;
        c.timed_out = err == ETIMEDOUT;
        c.error = a.text + ": " + (err == ETIMEDOUT ? "no answer within " + std::to_string(timeout.count()) + " ms" : std::strerror(err));
        if (Left(deadline).count() == 0) break;
    }
    if (addresses.empty()) c.error = "no address to connect to";
    return c;
}

namespace {

// Certificate times are in UTC, hence timegm; mktime would shift them by the local time zone. A
// missing or unreadable time gives 0.
long long UnixTime(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<long long>(::timegm(&tm));
}

// Returns the common name, or "" when the name has none. The buffer limits it to 255 characters.
std::string NameEntry(X509_NAME* name) {
    if (!name) return "";
    char buf[256] = "";
    if (X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf) < 0) return "";
    return buf;
}

// Fills the certificate fields from the failing certificate or, after a success, from the
// server's. A null certificate leaves them as they were.
void Describe(X509* cert, TlsOutcome& out) {
    if (!cert) return;
    out.subject = NameEntry(X509_get_subject_name(cert));
    out.issuer = NameEntry(X509_get_issuer_name(cert));
    out.not_before = UnixTime(X509_get0_notBefore(cert));
    out.not_after = UnixTime(X509_get0_notAfter(cert));
    out.names.clear();
    // This call allocates a decoded copy, which has to be freed below; the get0 results above
    // still belong to the certificate.
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
        std::string name;
        if (g->type == GEN_DNS) {
            name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)), ASN1_STRING_length(g->d.dNSName));
        } else if (g->type == GEN_IPADD) {
            char buf[64] = "";
            const int len = ASN1_STRING_length(g->d.iPAddress);
            const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
            if (len == 4) std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
            if (len == 16) std::snprintf(buf, sizeof buf, "IPv6 address");
            name = buf;
        }
        // Entries of other kinds, such as e-mail addresses, leave the name empty and are passed
        // over.
        if (!name.empty()) out.names += (out.names.empty() ? "" : ", ") + name;
    }
    if (sans) GENERAL_NAMES_free(sans);
}

// Keeps the first verification failure and the certificate it concerns, then lets OpenSSL decide
// as it would have.
int RecordVerification(int ok, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* out = ssl ? static_cast<TlsOutcome*>(SSL_get_app_data(ssl)) : nullptr;
    // A verify_result that is still X509_V_OK marks the first failure; later ones must not replace
    // it or its certificate.
    if (!ok && out && out->verify_result == X509_V_OK) {
        out->verify_result = X509_STORE_CTX_get_error(store);
        Describe(X509_STORE_CTX_get_current_cert(store), *out);
    }
    // Returned unchanged: with SSL_VERIFY_PEER a 0 ends the handshake, while returning 1 here
    // would accept a bad certificate.
    return ok;
}

}  // namespace

TlsOutcome HandshakeTls(int fd, const std::string& host, milliseconds timeout) {
    TlsOutcome out;
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    cloud::TrustSystemStore(ctx);
    // Declared after the outcome, so it is destroyed first and its pointer to the outcome never
    // dangles. SSL_set_fd does not hand over the descriptor, so freeing this leaves it open.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.native_handle()), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        out.error = "TLS set-up failed";
        return out;
    }
    // This is where RecordVerification finds the outcome, so it must be set before the handshake
    // starts.
    SSL_set_app_data(ssl.get(), &out);
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, &RecordVerification);
    if (!cloud::PreparePeerCheck(ssl.get(), host)) {
        out.error = "TLS set-up for the host name failed";
        return out;
    }
    // The socket is blocking: its time-outs bound each read and write of the handshake.
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
    // applies to each socket call, not to the handshake as a whole.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // OpenSSL's error queue belongs to the thread and may hold leftovers of earlier calls, which
    // would be taken for this handshake's failure.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) {
        out.ok = true;
        out.protocol = SSL_get_version(ssl.get());
        Describe(SSL_get0_peer_certificate(ssl.get()), out);
        // Closed as a client should, without waiting for the server's answer.
        SSL_shutdown(ssl.get());
        return out;
    }
    // Saved at once, as the calls below may change errno.
    const int saved_errno = errno;
    // A rejected certificate also leaves a general handshake error in the queue. The recorded
    // reason says more, so it is looked at first.
    if (out.verify_result != X509_V_OK) {
        out.verify_text = X509_verify_cert_error_string(out.verify_result);
        return out;
    }
    // Has to come before ERR_get_error: it inspects the queue, which that call empties by one
    // entry.
    const int kind = SSL_get_error(ssl.get(), rc);
    if (const unsigned long e = ERR_get_error(); e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out.error = buf;
    } else if (kind == SSL_ERROR_SYSCALL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
        out.timed_out = true;
        out.error = "no handshake answer within " + std::to_string(timeout.count()) + " ms";
    } else if (kind == SSL_ERROR_SYSCALL && saved_errno != 0) {
        out.error = std::strerror(saved_errno);
    } else {
        out.error = "the server closed the connection during the handshake";
    }
    return out;
}

// From ProbeMqtt, code 1 gets here only when both protocol versions were refused.
std::string ConnackText(int code) {
    switch (code) {
        case 0: return "accepted";
        case 1: return "unacceptable protocol version";
        case 2: return "client identifier rejected";
        case 3: return "server unavailable";
        case 4: return "bad user name or password";
        case 5: return "not authorised";
        default: return "refused with an unknown code";
    }
}

namespace {

// Filled by the callbacks below while mosquitto_loop runs, and read by the conditions given to the
// pump in ProbeMqtt. A connack of -1 means that no answer has come yet.
struct MqttState {
    std::mutex mu;  // the library calls back on this thread only; held for clarity of ownership
    int connack = -1;
    std::map<int, int> suback;  // mid -> first granted QoS
    std::deque<std::pair<std::string, std::string>> inbox;
};

void OnConnect(mosquitto*, void* self, int rc) { static_cast<MqttState*>(self)->connack = rc; }

void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    // A grant is 0 to 2, and 0x80 is MQTT's code for a refused subscription. An answer without any
    // grant is stored as a refusal too.
    static_cast<MqttState*>(self)->suback[mid] = count > 0 ? granted[0] : 0x80;
}

void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* st = static_cast<MqttState*>(self);
    // Only a few answers are wanted; anything else on the topics is dropped past a small bound.
    if (st->inbox.size() >= 256) st->inbox.pop_front();
    // Topic and payload are copied because the library frees the message when the callback
    // returns.
    st->inbox.emplace_back(m->topic ? m->topic : "",
                           std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(std::max(0, m->payloadlen))));
}

// The errno value means something only with MOSQ_ERR_ERRNO, which is why callers set errno to 0
// before the call.
std::string LoopError(int rc, int err) { return rc == MOSQ_ERR_ERRNO ? std::strerror(err) : mosquitto_strerror(rc); }

}  // namespace

MqttOutcome ProbeMqtt(const std::string& address, int port, const std::string& client_id, const std::string& username,
                      const std::string& password, milliseconds timeout,
                      const std::function<void(MqttSession&)>& while_connected) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    MqttOutcome out;
    MqttState st;
    // Uses a clean session, so the broker keeps nothing for this client afterwards. The state is
    // declared earlier and thus outlives the client that points to it.
    std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)> m(mosquitto_new(client_id.c_str(), true, &st), &mosquitto_destroy);
    if (!m) {
        out.error = "cannot create an MQTT client";
        return out;
    }
    mosquitto_int_option(m.get(), MOSQ_OPT_TCP_NODELAY, 1);
    if (!username.empty())
        mosquitto_username_pw_set(m.get(), username.c_str(), password.empty() ? nullptr : password.c_str());
    mosquitto_connect_callback_set(m.get(), &OnConnect);
    mosquitto_subscribe_callback_set(m.get(), &OnSubscribe);
    mosquitto_message_callback_set(m.get(), &OnMessage);

    const auto start = Clock::now();
    const auto deadline = start + timeout;
    // Runs the client until `done` or the deadline; false with `error` set when the connection failed.
    auto pump = [&](Clock::time_point until, const std::function<bool()>& done, std::string* error) {
        while (!done()) {
            // Waiting in slices of at most 100 ms brings the condition and the deadline up for a
            // check again and again, even when the broker is silent.
            const auto left = std::min(Left(until), milliseconds{100});
            if (left.count() == 0) return true;
            errno = 0;
            const int rc = mosquitto_loop(m.get(), static_cast<int>(left.count()), 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                *error = LoopError(rc, errno);
                return false;
            }
        }
        return true;
    };

    // As the daemon does: a broker that only speaks MQTT 3.1 refuses 3.1.1 with code 1.
    for (int protocol : {MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V31}) {
        mosquitto_int_option(m.get(), MOSQ_OPT_PROTOCOL_VERSION, protocol);
        // Without this reset the code 1 of the first attempt would end the second wait before its
        // answer came.
        st.connack = -1;
        errno = 0;
        int rc = mosquitto_connect_async(m.get(), address.c_str(), port, 30);
        if (rc != MOSQ_ERR_SUCCESS) {
            out.error = LoopError(rc, errno);
            return out;
        }
        std::string error;
        // Both attempts share one deadline, and connect_ms also counts from before the first.
        const bool alive = pump(deadline, [&] { return st.connack >= 0; }, &error);
        out.connect_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        // The code decides here, not `alive`: a refusal can end the loop with an error although
        // its CONNACK has arrived.
        if (st.connack < 0) {
            // A broker that closes the connection instead of answering is most often one that
            // refuses this client (an ACL or a listener for other clients).
            out.error = alive ? "no CONNACK within " + std::to_string(timeout.count()) + " ms" : "connection ended before a CONNACK: " + error;
            mosquitto_disconnect(m.get());
            return out;
        }
        out.connack = st.connack;
        if (st.connack == 1 && protocol == MQTT_PROTOCOL_V311) {
            mosquitto_disconnect(m.get());
            continue;
        }
        break;
    }
    if (out.connack != 0) {
        out.error = ConnackText(out.connack);
        return out;
    }
    out.connected = true;

    // These functions refer to local variables of this call, so the session must not be kept after
    // while_connected returns.
    MqttSession session;
    std::string lost;
    session.subscribe = [&](const std::string& topic, milliseconds t) {
        int mid = 0;
        if (mosquitto_subscribe(m.get(), &mid, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
        // The answer is matched by message id, so a late one for an earlier topic is not mistaken
        // for this one.
        if (!pump(Clock::now() + t, [&] { return st.suback.count(mid) > 0; }, &lost)) return false;
        return st.suback.count(mid) > 0 && st.suback[mid] < 0x80;
    };
    // True means that the library took the message, not that the broker confirmed it. The
    // confirmation is handled by later loop calls, such as those in wait_for.
    session.publish = [&](const std::string& topic, const std::string& payload) {
        return mosquitto_publish(m.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) ==
               MOSQ_ERR_SUCCESS;
    };
    session.wait_for = [&](const std::function<bool(const std::string&, const std::string&)>& match, milliseconds t,
                           std::string* payload) {
        bool found = false;
        // Messages that do not match are thrown away, so a later wait cannot find them; those
        // behind the match stay queued. As the pump checks its condition first, a message that
        // arrived during an earlier step is found without waiting.
        auto take = [&] {
            while (!found && !st.inbox.empty()) {
                auto [topic, body] = std::move(st.inbox.front());
                st.inbox.pop_front();
                if (match(topic, body)) {
                    *payload = std::move(body);
                    found = true;
                }
            }
            return found;
        };
        pump(Clock::now() + t, take, &lost);
        return found;
    };
    if (while_connected) while_connected(session);

    // Leave cleanly: a DISCONNECT, written out before the socket closes.
    mosquitto_disconnect(m.get());
    // At most ten rounds of about 10 ms each, so a silent broker delays the end by roughly 100 ms.
    // The loop stops early once the connection is gone.
    for (int i = 0; i < 10 && mosquitto_loop(m.get(), 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
    return out;
}

}  // namespace lokmar::diagnose
