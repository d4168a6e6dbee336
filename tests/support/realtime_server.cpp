#include "realtime_server.hpp"
#include "test_certificate.hpp"

#include <asio/steady_timer.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "backend/ws_socket.hpp"

namespace mbtest {

using asio::ip::tcp;
using mb::Json;

namespace {

}  // namespace

// Held by shared_ptr because pending handlers and the io thread's function each keep a reference
// to it while they may still run.
struct RealtimeServer::Impl : std::enable_shared_from_this<RealtimeServer::Impl> {
    bool tls = false;
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::string cert_path;

    // Guards the fields from `answer` down to `targets`, which test threads and the io thread both
    // touch. It is not recursive, so it must be released before calling code that locks it again.
    mutable std::mutex mu;
    std::condition_variable cv;
    Answer answer = Answer::confirm;
    bool silent = false;
    int confirmed = 0, connections = 0, heartbeats = 0;
    std::vector<Json> joins;
    std::vector<std::string> targets;

    // One client, once its handshake is done.
    struct Peer {
        std::shared_ptr<mb::ws::Channel> channel;
        std::vector<std::string> topics;
        std::map<std::string, std::string> keys;  // topic -> its presence key
        std::map<std::string, Json> tracked;      // topic -> its meta, phx_ref included
        bool closed() const { return channel->closed(); }
        void close() { channel->close(); }
        void send(const Json& m) { channel->send(m.dump()); }
    };
    std::vector<std::weak_ptr<Peer>> peers;  // io thread only
    int next_presence = 1;  // io thread only

    // Presences as Phoenix sends them: {key: {"metas": [meta, ...]}}, to every peer joined on the topic.
    void presence_diff(const std::string& topic, const std::string& key, const Json& joined, const Json& left) {
        // A null `joined` or `left` gives an empty object on that side: a first track sends only
        // joins, an untrack or a lost connection only leaves, and tracking again sends both, the
        // old meta as the leave.
        Json joined_now = Json::object(), left_now = Json::object();
        if (!joined.is_null()) joined_now[key] = Json{{"metas", Json::array({joined})}};
        if (!left.is_null()) left_now[key] = Json{{"metas", Json::array({left})}};
        for (auto& w : peers)
            if (auto p = w.lock(); p && !p->closed() && std::count(p->topics.begin(), p->topics.end(), topic))
                p->send(Json{{"topic", topic}, {"event", "presence_diff"}, {"payload", {{"joins", joined_now}, {"leaves", left_now}}},
                             {"ref", nullptr}});
    }
    Json presence_state(const std::string& topic) {
        Json state = Json::object();
        for (auto& w : peers)
            if (auto p = w.lock(); p && !p->closed())
                if (auto t = p->tracked.find(topic); t != p->tracked.end()) {
                    // Peers that joined with the same key share one entry: two clients tracking
                    // under "a" give {"a": {"metas": [first, second]}}, not two keys.
                    Json& entry = state[p->keys[topic]];
                    if (!entry.contains("metas")) entry["metas"] = Json::array();
                    entry["metas"].push_back(t->second);
                }
        return state;
    }
    void gone(Peer& p) {
        std::map<std::string, Json> tracked;
        // Emptied before the leaves are announced, so this peer no longer counts as present and a
        // second call would find nothing to announce.
        tracked.swap(p.tracked);
        for (const auto& [topic, meta] : tracked) presence_diff(topic, p.keys[topic], Json(), meta);
        std::lock_guard lk(mu);
        cv.notify_all();
    }
    // Covers sockets still in their handshake, which have no Peer yet; the destructor could not
    // reach them through `peers`.
    std::vector<std::weak_ptr<mb::ws::Socket>> opening;  // every socket accepted, for the shutdown

    void on_message(Peer& p, const std::string& text) {
        // With exceptions off, unreadable text gives a discarded value, which is no object, so the
        // message is dropped and the connection stays open.
        const Json m = Json::parse(text, nullptr, false);
        if (!m.is_object()) return;
        const std::string topic = m.value("topic", ""), event = m.value("event", ""), ref = m.value("ref", "");
        Answer a;
        {
            // The answer is copied once, so a test that changes it meanwhile cannot split the
            // handling of one message. The lock ends with this block because the confirming branch
            // below takes `mu` again.
            std::lock_guard lk(mu);
            if (event == "heartbeat") ++heartbeats;
            // Silence still counts heartbeats, but joins are neither recorded nor answered.
            // Handshakes and send_change go on as usual, so the connection looks open while its
            // requests get no reply.
            if (silent) return;
            a = answer;
            if (event == "phx_join") joins.push_back(m.value("payload", Json::object()));
        }
        if (topic == "phoenix" && event == "heartbeat") {
            p.send(Json{{"topic", "phoenix"}, {"event", "phx_reply"}, {"payload", {{"status", "ok"}, {"response", Json::object()}}},
                        {"ref", ref}});
            return;
        }
        // Presence counts only on a topic this peer has joined; for another topic the message
        // falls through and is ignored below.
        if (event == "presence" && std::count(p.topics.begin(), p.topics.end(), topic)) {
            const Json body = m.value("payload", Json::object());
            const Json old = p.tracked.count(topic) ? p.tracked[topic] : Json();
            if (body.value("event", "") == "track") {
                Json meta = body.value("payload", Json::object());
                // The counter is shared with the made-up keys: a first join without a key becomes
                // K1, and its first track then gets phx_ref P2.
                meta["phx_ref"] = "P" + std::to_string(next_presence++);
                p.tracked[topic] = meta;
                presence_diff(topic, p.keys[topic], meta, old);
            } else if (body.value("event", "") == "untrack" && !old.is_null()) {
                p.tracked.erase(topic);
                presence_diff(topic, p.keys[topic], Json(), old);
            }
            std::lock_guard lk(mu);
            cv.notify_all();
            return;
        }
        // Other events, a phx_leave among them, get no reply and change nothing, so the peer stays
        // joined on its topics.
        if (event != "phx_join") return;
        // Refused and closed joins return before the topic is stored, so such a peer gets no
        // changes or presences for it; the join was still recorded for joins().
        if (a == Answer::refuse_join) {
            p.send(Json{{"topic", topic}, {"event", "phx_reply"},
                        {"payload", {{"status", "error"}, {"response", {{"reason", "Invalid JWT"}}}}}, {"ref", ref}});
            return;
        }
        if (a == Answer::close_join) {
            p.send(Json{{"topic", topic}, {"event", "phx_close"}, {"payload", Json::object()}, {"ref", ref}});
            return;
        }
        // From here the topic is joined, also for system_error and not_enabled: their join reply
        // says ok and the failure comes only in the later system message. If refuse_handshake is
        // set once a client is connected, its join gets the ok reply and the presence state but no
        // system message.
        p.topics.push_back(topic);
        std::string key;
        if (const Json* cfg = m.contains("payload") && m["payload"].contains("config") ? &m["payload"]["config"] : nullptr)
            if (cfg->contains("presence") && (*cfg)["presence"].is_object())
                key = (*cfg)["presence"].value("key", "");
        p.keys[topic] = key.empty() ? "K" + std::to_string(next_presence++) : key;
        p.send(Json{{"topic", topic}, {"event", "phx_reply"},
                    {"payload", {{"status", "ok"}, {"response", {{"postgres_changes", Json::array()}}}}}, {"ref", ref}});
        p.send(Json{{"topic", topic}, {"event", "presence_state"}, {"payload", presence_state(topic)}, {"ref", nullptr}});
        if (a == Answer::confirm || a == Answer::drop_after_confirm) {
            p.send(Json{{"topic", topic}, {"event", "system"},
                        {"payload", {{"channel", topic}, {"extension", "postgres_changes"},
                                     {"message", "Subscribed to PostgreSQL"}, {"status", "ok"}}},
                        {"ref", nullptr}});
            if (a == Answer::drop_after_confirm) {
                // A moment later, so the confirmation itself goes out first.
                auto later = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(30));
                // The handler holds the timer itself; without that the timer would be destroyed at
                // the end of this block, which cancels the wait and runs the handler at once.
                later->async_wait([later, ch = p.channel](const std::error_code&) { ch->close(); });
            }
            std::lock_guard lk(mu);
            // Raised after the confirmation is handed to the channel, so a change that a test
            // sends once wait_confirmed returns is queued behind it.
            ++confirmed;
            cv.notify_all();
        } else if (a == Answer::system_error) {
            p.send(Json{{"topic", topic}, {"event", "system"},
                        {"payload", {{"channel", topic}, {"extension", "postgres_changes"},
                                     {"message", "Too many database connections"}, {"status", "error"}}},
                        {"ref", nullptr}});
        } else if (a == Answer::not_enabled) {
            p.send(Json{{"topic", topic}, {"event", "system"},
                        {"payload", {{"channel", topic}, {"extension", "postgres_changes"},
                                     {"message", "Unable to subscribe to changes with given parameters. Please check "
                                                 "Realtime is enabled for the given connect parameters: [schema: public, "
                                                 "table: orders]"},
                                     {"status", "error"}}},
                        {"ref", nullptr}});
        }
    }

    void serve(std::shared_ptr<mb::ws::Socket> s) {
        auto self = shared_from_this();
        // Plain connections take this step too; their Socket was made without a TLS context.
        s->tls_handshake(false, "", [self, s](const std::error_code& ec) {
            if (ec) return s->close();
            s->read_head([self, s](const std::error_code& ec2, std::string head, std::string rest) {
                if (ec2) return s->close();
                const auto req = mb::ws::parse_head(head);
                if (!req) return s->close();
                bool refuse;
                {
                    std::lock_guard lk(self->mu);
                    // Noted before the refusal is decided, so refused handshakes also show in
                    // connections() and handshake_targets(); a head that cannot be parsed does
                    // not.
                    self->targets.push_back(req->target);
                    ++self->connections;
                    refuse = self->answer == Answer::refuse_handshake;
                }
                const std::string accept = mb::ws::server_accept(*req);
                // An empty accept means the request was no valid upgrade, and it gets the same 403
                // as a chosen refusal. The socket closes only once the write has ended, so the
                // client can read the body.
                if (refuse || accept.empty()) {
                    const std::string body = "{\"message\":\"Realtime is disabled for this project\"}";
                    s->write("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                             [s](const std::error_code&) { s->close(); });
                    return;
                }
                s->write(accept, [self, s, rest = std::move(rest)](const std::error_code& ec3) mutable {
                    if (ec3) return s->close();
                    auto p = std::make_shared<Peer>();
                    // `rest` is what arrived behind the HTTP head; a client may send its first
                    // frame that early, and it would be lost if not passed on.
                    p->channel = std::make_shared<mb::ws::Channel>(s, false, std::move(rest));
                    self->peers.push_back(p);
                    // These callbacks keep the Peer alive after this function returns, since
                    // `peers` holds it only weakly.
                    p->channel->start([self, p](std::string text) { self->on_message(*p, text); },
                                      [self, p](const std::string&) { self->gone(*p); });
                });
            });
        });
    }

    void accept_next() {
        auto s = std::make_shared<mb::ws::Socket>(io, tls ? &ssl : nullptr);
        acceptor.async_accept(s->tcp(), [self = shared_from_this(), s](const std::error_code& ec) {
            // The is_open check catches an accept that had already succeeded when the destructor
            // closed the acceptor: serving that socket after the shutdown pass would leave it open
            // and keep io.run() from returning.
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (!ec) {
                self->opening.push_back(s);
                self->serve(s);
            }
            self->accept_next();
        });
    }

    // Runs `fn` later on the io thread for each open peer, so the caller returns before it has
    // happened. `fn` is copied and must own what it uses; clients still in their handshake are
    // passed over.
    template <class Fn>
    void on_io(Fn fn) {
        asio::post(io, [self = shared_from_this(), fn] {
            for (auto& w : self->peers)
                if (auto p = w.lock(); p && !p->closed()) fn(*p);
        });
    }
};

RealtimeServer::RealtimeServer(bool tls) : impl_(std::make_shared<Impl>()) {
    impl_->tls = tls;
    if (tls) {
        const Pem pem = make_localhost_certificate();
        impl_->ssl.use_certificate_chain(asio::buffer(pem.cert));
        impl_->ssl.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
        static std::atomic<int> counter{0};
        // Process id and counter keep the names apart between test processes running side by side
        // and between servers in one process.
        impl_->cert_path = (std::filesystem::temp_directory_path() /
                            ("mealbrook-realtime-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pem"))
                               .string();
        std::ofstream(impl_->cert_path) << pem.cert;
    }
    // Port 0 lets the system pick a free port, which port() reads back.
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    // The first accept must be pending before the thread starts, as io.run() returns at once when
    // it has no work.
    impl_->accept_next();
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

RealtimeServer::~RealtimeServer() {
    // Nothing stops the io context outright: its thread ends when no work is left, so the acceptor
    // and each live socket must be closed or the join below would hang. It is posted because these
    // objects belong to the io thread.
    asio::post(impl_->io, [impl = impl_] {
        std::error_code ec;
        impl->acceptor.close(ec);
        for (auto& w : impl->peers)
            if (auto p = w.lock()) p->close();
        for (auto& w : impl->opening)
            if (auto s = w.lock()) s->close();
    });
    impl_->thread.join();
    if (!impl_->cert_path.empty()) std::filesystem::remove(impl_->cert_path);
}

int RealtimeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RealtimeServer::url(const std::string& host, const std::string& apikey) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) +
           "/realtime/v1/websocket?apikey=" + apikey + "&vsn=1.0.0";
}

// Empty for a server without TLS, which writes no certificate file.
std::string RealtimeServer::cert_file() const { return impl_->cert_path; }

// Applies from the next handshake or message on; joins already answered are not revisited.
void RealtimeServer::set_answer(Answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->answer = a;
}

void RealtimeServer::set_silent(bool silent) {
    std::lock_guard lk(impl_->mu);
    impl_->silent = silent;
}

// Sent once per joined topic to each open peer, whatever filter the join asked for and whatever
// the current answer or silence.
void RealtimeServer::send_change(const Json& record) {
    impl_->on_io([record](Impl::Peer& p) {
        for (const auto& topic : p.topics)
            p.send(Json{{"topic", topic}, {"event", "postgres_changes"},
                        {"payload", {{"data", {{"schema", "public"}, {"table", "orders"}, {"type", "UPDATE"},
                                               {"record", record}, {"commit_timestamp", "2026-12-16T12:00:00Z"}}},
                                     {"ids", Json::array()}}},
                        {"ref", nullptr}});
    });
}

void RealtimeServer::drop_all() {
    impl_->on_io([](Impl::Peer& p) { p.close(); });
}

// The count is a running total that does not fall when clients leave: after waiting for 1, wait
// for 2 to see a reconnect confirmed. On a timeout the result is below `n`.
int RealtimeServer::wait_confirmed(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, limit, [&] { return impl_->confirmed >= n; });
    return impl_->confirmed;
}

// Counts tracked topics, so one client tracking on two topics gives 2. The wait for the io thread
// keeps `n` alive for the handler, and would deadlock if called from that thread; work posted
// earlier, such as drop_all, has run by then.
int RealtimeServer::presences() const {
    std::promise<int> n;
    asio::post(impl_->io, [impl = impl_, &n] {
        int count = 0;
        for (auto& w : impl->peers)
            if (auto p = w.lock(); p && !p->closed()) count += static_cast<int>(p->tracked.size());
        n.set_value(count);
    });
    return n.get_future().get();
}

int RealtimeServer::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->connections;
}

int RealtimeServer::heartbeats() const {
    std::lock_guard lk(impl_->mu);
    return impl_->heartbeats;
}

std::vector<Json> RealtimeServer::joins() const {
    std::lock_guard lk(impl_->mu);
    return impl_->joins;
}

std::vector<std::string> RealtimeServer::handshake_targets() const {
    std::lock_guard lk(impl_->mu);
    return impl_->targets;
}

}  // namespace mbtest
