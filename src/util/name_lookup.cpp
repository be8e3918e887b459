#include "util/name_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace lokmar {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// How often the resolver is asked to handle its time-outs while a lookup lasts (see Rearm).
constexpr std::chrono::milliseconds kTimeoutTick{100};

// The library keeps process-wide state that must be set up once before the first channel.
bool LibraryReady() {
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

std::string Failure(const std::string& host, const std::string& why) { return "lookup " + host + ": " + why; }

// One lookup, with a resolver channel of its own. A channel per lookup costs a read of
// /etc/resolv.conf and /etc/hosts, which is nothing beside the dial or request it serves (there is
// one lookup per dial or GET); in return a lookup shares nothing with any other, so ending it is
// destroying its channel, and a changed resolv.conf (a network that came up later) is used at once.
class AresLookup final : public NameLookup, public std::enable_shared_from_this<AresLookup> {
public:
    AresLookup(net::io_context& loop, std::string host, std::uint16_t port, std::function<void(Result<Endpoints>)> done)
        : loop_(loop), host_(std::move(host)), port_(port), done_(std::move(done)) {}

    ~AresLookup() override { Close(); }

    void Cancel() override {
        done_ = nullptr;
        Close();
    }

    void Start(const LookupOptions& options) {
        // A literal address needs no resolver, and must not wait for one.
        boost::system::error_code ec;
        const net::ip::address literal = net::ip::make_address(host_, ec);
        if (!ec) return Finish(Endpoints{tcp::endpoint(literal, port_)});
        if (!LibraryReady()) return Finish(Result<Endpoints>::Fail(Failure(host_, "resolver library not ready")));

        ares_options opts{};
        int mask = ARES_OPT_SOCK_STATE_CB;
        opts.sock_state_cb = &AresLookup::OnSocketState;
        opts.sock_state_cb_data = this;
        if (options.timeout.count() > 0) {
            opts.timeout = static_cast<int>(options.timeout.count());
            mask |= ARES_OPT_TIMEOUTMS;
        }
        if (options.tries > 0) {
            opts.tries = options.tries;
            mask |= ARES_OPT_TRIES;
        }
        ares_channel channel = nullptr;
        if (const int status = ares_init_options(&channel, &opts, mask); status != ARES_SUCCESS) {
            if (channel) ares_destroy(channel);
            return Finish(Result<Endpoints>::Fail(Failure(host_, ares_strerror(status))));
        }
        channel_ = channel;
        if (!options.servers.empty()) {
            if (const int status = ares_set_servers_ports_csv(channel_, options.servers.c_str()); status != ARES_SUCCESS)
                return Finish(Result<Endpoints>::Fail(Failure(host_, std::string("name servers: ") + ares_strerror(status))));
        }

        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // May answer at once (from /etc/hosts), or open its sockets and report them; either way
        // the answer reaches `done` through a post.
        ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &AresLookup::OnAnswer, this);
        Rearm();
    }

private:
    // A socket of the channel's, watched for the readiness the channel asks for. The channel owns
    // the descriptor: it is only ever released here, never closed.
    struct Watch {
        Watch(net::io_context& loop, std::uint64_t id) : descriptor(loop), id(id) {}
        ~Watch() { Release(); }
        void Release() {
            if (descriptor.is_open()) descriptor.release();  // ends the waits under way, keeps the fd open
        }
        net::posix::stream_descriptor descriptor;
        std::uint64_t id;  // tells a wait's completion whether this is still the socket it waited on
        bool want_read = false;
        bool want_write = false;
        bool reading = false;
        bool writing = false;
    };

    static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<AresLookup*>(data)->SocketState(fd, readable != 0, writable != 0);
    }

    // Called by the channel, from inside its own calls, when it opens a socket, changes what it
    // waits for on one, or is about to close one.
    void SocketState(int fd, bool readable, bool writable) {
        auto it = watches_.find(fd);
        if (!readable && !writable) {
            if (it != watches_.end()) watches_.erase(it);  // released before the channel closes it
            return;
        }
        if (it == watches_.end()) {
            auto watch = std::make_unique<Watch>(loop_, ++next_watch_id_);
            boost::system::error_code ec;
            watch->descriptor.assign(fd, ec);
            if (ec) {
                // Not watched, it would never be read: the lookup could not end.
                Finish(Result<Endpoints>::Fail(Failure(host_, "cannot watch a resolver socket: " + ec.message())));
                return;
            }
            it = watches_.emplace(fd, std::move(watch)).first;
        }
        it->second->want_read = readable;
        it->second->want_write = writable;
    }

    static void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
        static_cast<AresLookup*>(arg)->Answer(status, info);
        if (info) ares_freeaddrinfo(info);
    }

    void Answer(int status, const ares_addrinfo* info) {
        // Ending the lookup (Cancel, destruction, a failure already reported) ends its query too.
        if (closing_ || status == ARES_ECANCELLED || status == ARES_EDESTRUCTION) return;
        if (status != ARES_SUCCESS) return Finish(Result<Endpoints>::Fail(Failure(host_, ares_strerror(status))));
        Endpoints endpoints;
        for (const ares_addrinfo_node* node = info ? info->nodes : nullptr; node; node = node->ai_next) {
            tcp::endpoint endpoint;
            if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
                sockaddr_in sin;
                std::memcpy(&sin, node->ai_addr, sizeof sin);
                endpoint = tcp::endpoint(net::ip::address_v4(ntohl(sin.sin_addr.s_addr)), port_);
            } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
                sockaddr_in6 sin6;
                std::memcpy(&sin6, node->ai_addr, sizeof sin6);
                net::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), sin6.sin6_addr.s6_addr, bytes.size());
                endpoint = tcp::endpoint(net::ip::address_v6(bytes, sin6.sin6_scope_id), port_);
            } else {
                continue;
            }
            // The hosts file may list an address twice; a dial need not try it twice.
            if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) endpoints.push_back(endpoint);
        }
        if (endpoints.empty()) return Finish(Result<Endpoints>::Fail(Failure(host_, "no address")));
        Finish(std::move(endpoints));
    }

    // The outcome goes to `done` through the loop: the channel may report it from inside
    // StartLookup or from inside its own processing, where the channel cannot be destroyed yet.
    void Finish(Result<Endpoints> outcome) {
        if (outcome_) return;
        outcome_.emplace(std::move(outcome));
        net::post(loop_, [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self || !self->done_) return;
            auto done = std::exchange(self->done_, nullptr);
            self->Close();
            done(std::move(*self->outcome_));
        });
    }

    // Waits for what the channel asked for on each socket, and for its next time-out.
    void Rearm() {
        if (!channel_ || closing_) return;
        for (auto& [fd, watch] : watches_) {
            if (watch->want_read && !watch->reading) Wait(fd, *watch, net::posix::descriptor_base::wait_read);
            if (watch->want_write && !watch->writing) Wait(fd, *watch, net::posix::descriptor_base::wait_write);
        }
        // The resolver's time-outs are looked at on a fixed tick while the lookup lasts, not at the
        // deadline ares_timeout would give: that call passes a struct timeval, whose layout differs
        // between a program built with 64-bit time (armhf) and the library as Debian 12 built it,
        // and a misread deadline never came there. A lookup lasts a few ticks, and lookups are rare.
        if (!timer_) timer_.emplace(loop_);
        timer_->expires_after(kTimeoutTick);
        const std::uint64_t armed = ++timer_generation_;
        timer_->async_wait([weak = weak_from_this(), armed](const boost::system::error_code& ec) {
            const auto self = weak.lock();
            // A completion already queued when the timer was re-armed or closed is stale.
            if (ec || !self || armed != self->timer_generation_ || !self->channel_) return;
            ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // its time-outs
            self->Rearm();
        });
    }

    void Wait(int fd, Watch& watch, net::posix::descriptor_base::wait_type type) {
        const bool read = type == net::posix::descriptor_base::wait_read;
        (read ? watch.reading : watch.writing) = true;
        watch.descriptor.async_wait(type, [weak = weak_from_this(), fd, id = watch.id, read](const boost::system::error_code& ec) {
            const auto self = weak.lock();
            if (!self || !self->channel_) return;
            const auto it = self->watches_.find(fd);
            // Released, or the number reused by a newer socket since: not this wait's socket.
            if (it == self->watches_.end() || it->second->id != id) return;
            (read ? it->second->reading : it->second->writing) = false;
            if (ec) return;
            ares_process_fd(self->channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
            self->Rearm();
        });
    }

    // Destroys the channel, which ends its query (its answer is ignored) and closes its sockets
    // after they are released here; then the timer. Nothing of the loop's is left afterwards.
    void Close() {
        closing_ = true;
        if (channel_) ares_destroy(std::exchange(channel_, nullptr));
        watches_.clear();  // any the channel did not report closed: released, never closed here
        timer_.reset();
    }

    net::io_context& loop_;
    const std::string host_;
    const std::uint16_t port_;
    std::function<void(Result<Endpoints>)> done_;
    std::optional<Result<Endpoints>> outcome_;
    ares_channel channel_ = nullptr;
    std::map<int, std::unique_ptr<Watch>> watches_;
    std::uint64_t next_watch_id_ = 0;
    std::optional<net::steady_timer> timer_;
    std::uint64_t timer_generation_ = 0;
    bool closing_ = false;
};

}  // namespace

std::shared_ptr<NameLookup> StartLookup(net::io_context& loop, const std::string& host, std::uint16_t port,
                                        std::function<void(Result<Endpoints>)> done, const LookupOptions& options) {
    auto lookup = std::make_shared<AresLookup>(loop, host, port, std::move(done));
    lookup->Start(options);
    return lookup;
}

}  // namespace lokmar
