#include "backend/realtime.hpp"

#include "backend/backend_address.hpp"
#include "backend/backend_client.hpp"
#include "core/activity_log.hpp"
#include "core/name_lookup.hpp"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "backend/ws_socket.hpp"
#include "core/json_guard.hpp"

namespace mb {

using asio::ip::tcp;

namespace {

}  // namespace

WsUrl parse_ws_url(const std::string& url) {
    WsUrl u;
    std::string rest;
    if (url.rfind("wss://", 0) == 0) {
        u.tls = true;
        rest = url.substr(6);
    } else if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else {
        throw std::invalid_argument("not a websocket URL");
    }
    const auto slash = rest.find('/');
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    std::tie(u.host, u.port) = split_authority(rest.substr(0, slash), u.tls);
    u.host_header = host_header(u.host, u.port, u.tls);
    // The brackets are no part of the address looked up.
    if (u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
    return u;
}

namespace {

const char* const NOT_ENABLED =
    "the orders table is not enabled for Realtime on the backend. Its owner must add it to the publication "
    "(alter publication supabase_realtime add table public.orders) and let this key read the orders (a select "
    "policy)";

// How a connection ended, and what that means for the next try.
struct Ending {
    enum Kind { lost, unavailable, stopped } kind = lost;
    std::string reason;
    bool lasted = false;  // confirmed for at least `lasting`
};

using Clock = std::chrono::steady_clock;

}  // namespace

std::string realtime_url(const std::string& supabase_url, const std::string& apikey) {
    const BackendAddress a = parse_backend_address(supabase_url, apikey);
    const std::string rest = a.base.substr(a.base.find("://") + 3);
    return std::string(a.tls ? "wss://" : "ws://") + rest + "/realtime/v1/websocket?apikey=" + url_encode(a.key) +
           "&vsn=1.0.0";
}

std::string filter_value(const std::string& value) {
    // As PostgREST reads filters: a value holding its reserved characters or outer blanks goes in double
    // quotes, with quotes and backslashes escaped, so it cannot add or change a condition.
    const bool plain = value.find_first_of(",()\"\\:") == std::string::npos && !value.empty() &&
                       value.front() != ' ' && value.back() != ' ' && value.front() != '\t' && value.back() != '\t';
    if (plain) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Json realtime_join(const std::string& topic, const std::string& column, const std::string& value,
                   const std::string& access_token, const std::string& ref, const std::string& presence_key) {
    Json presence = {{"key", presence_key}};
    // A client that tracks itself asks for the channel's presences; the others' join stays as it was.
    if (!presence_key.empty()) presence["enabled"] = true;
    Json changes = Json::array();
    for (const char* event : {"INSERT", "UPDATE"})
        changes.push_back(
            Json{{"event", event}, {"schema", "public"}, {"table", "orders"}, {"filter", column + "=eq." + filter_value(value)}});
    return Json{{"topic", topic},
                {"event", "phx_join"},
                {"payload",
                 {{"config",
                   {{"broadcast", {{"ack", false}, {"self", false}}},
                    {"presence", presence},
                    {"postgres_changes", changes},
                    {"private", false}}},
                  {"access_token", access_token}}},
                {"ref", ref},
                {"join_ref", ref}};
}

struct RealtimeListener::Impl : std::enable_shared_from_this<RealtimeListener::Impl> {
    std::string url, apikey, column, value;
    RealtimeOptions options;
    OnWake on_wake;
    OnMode on_mode;
    OnPresence on_presence;
    std::string presence_key;  // io thread only, as is presence_meta
    Json presence_meta;

    asio::io_context io;
    asio::steady_timer pause{io};
    std::thread thread;
    std::atomic<bool> stopping{false};
    enum class Mode { unknown, on, off };
    // What is so, and what was last said: a flapping socket must not fill the log.
    Mode actual = Mode::unknown, reported = Mode::unknown;
    std::string actual_reason, reported_reason;
    std::optional<Clock::time_point> quiet_until;
    Clock::time_point reported_on_at{};
    asio::steady_timer quiet{io};
    int next_ref = 1;
    std::size_t lost_in_a_row = 0;

    // One connection, from the name lookup to its end. Everything runs on the io thread.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(Impl& o)
            : owner(o), guard(o.io), heartbeat(o.io), confirm(o.io), rejoin(o.io) {}
        Impl& owner;
        WsUrl u;
        std::unique_ptr<asio::ssl::context> tls;
        std::unique_ptr<ws::Socket> socket;  // until the handshake is done
        std::shared_ptr<ws::Channel> channel;
        asio::steady_timer guard, heartbeat, confirm, rejoin;
        std::string key, topic, join_ref, heartbeat_ref;
        bool confirmed = false, ended = false;
        bool joined = false;  // the join was answered ok: presences may be tracked
        bool confirm_armed = false;           // the confirmation limit runs from the first join of a series
        std::optional<Clock::time_point> confirmed_at;
        std::size_t rejoins = 0;              // in a row, for their waits
        Ending ending;
        Ending::Kind failure = Ending::lost;  // how a failed step of the opening ends

        void end(Ending::Kind kind, const std::string& reason) {
            if (ended) return;
            ended = true;
            ending.kind = kind;
            ending.reason = reason;
            ending.lasted = confirmed && confirmed_at && Clock::now() - *confirmed_at >= owner.options.lasting;
            guard.cancel();
            heartbeat.cancel();
            confirm.cancel();
            rejoin.cancel();
            if (channel) channel->close();
            if (socket) socket->close();
            if (joined) owner.presence("presence_lost", Json::object());
            joined = false;
            owner.session_ended(ending);
        }
        void fail(const std::string& what) {
            end(failure, "cannot reach the Realtime service (" + what + ")");
        }
        void send(const Json& msg) {
            if (channel) channel->send(msg.dump());
        }
    };
    std::shared_ptr<Session> current;  // io thread only

    void set_mode(bool on, const std::string& reason) {
        actual = on ? Mode::on : Mode::off;
        actual_reason = on ? std::string() : reason;
        report();
    }
    // Says what changed (a new reason counts), but after an on/off pair whose "on" did not last, nothing
    // more until the quiet time is over; then what is so by that time, if it differs from what was said.
    void report() {
        if (actual == reported && actual_reason == reported_reason) return;
        const auto now = Clock::now();
        if (quiet_until && now < *quiet_until) {
            quiet.expires_at(*quiet_until);
            quiet.async_wait([this](const std::error_code& ec) {
                if (!ec && !stopping) report();
            });
            return;
        }
        // Only a subscription that did not last makes a flapping pair; one lost after a good while is news.
        if (reported == Mode::on && actual == Mode::off && now - reported_on_at < options.lasting)
            quiet_until = now + options.mode_quiet;
        if (actual == Mode::on) reported_on_at = now;
        reported = actual;
        reported_reason = actual_reason;
        try {
            if (on_mode) on_mode(actual == Mode::on, actual_reason);
        } catch (...) {
        }
    }
    void presence(const std::string& event, const Json& payload) {
        try {
            if (on_presence) on_presence(event, payload);
        } catch (...) {
        }
    }
    void send_track(const std::shared_ptr<Session>& s) {
        if (presence_meta.is_null() || !s || s->ended || !s->joined) return;
        s->send(Json{{"topic", s->topic},
                     {"event", "presence"},
                     {"payload", {{"type", "presence"}, {"event", "track"}, {"payload", presence_meta}}},
                     {"ref", std::to_string(next_ref++)},
                     {"join_ref", s->join_ref}});
    }
    void wake(const Json& record = Json()) {
        try {
            if (on_wake) on_wake(record);
        } catch (...) {
        }
    }

    void connect() {
        if (stopping) return;
        auto s = std::make_shared<Session>(*this);
        current = s;
        try {
            s->u = parse_ws_url(url);
            if (s->u.tls) {
                s->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
                s->tls->set_default_verify_paths();
            }
            s->socket = std::make_unique<ws::Socket>(io, s->tls.get());
            s->key = ws::new_key();
        } catch (const std::exception& ex) {
            s->end(Ending::unavailable, std::string("the Realtime address is not usable (") + ex.what() + ")");
            return;
        }
        // Every step up to the websocket handshake shares one deadline.
        s->guard.expires_after(options.connect_timeout);
        s->guard.async_wait([s](const std::error_code& ec) {
            if (!ec) s->end(Ending::lost, "the Realtime service did not answer in time");
        });
        // The lookup runs on a thread of its own that a stop leaves behind: getaddrinfo cannot be cut
        // short, and nothing here may wait for it.
        std::weak_ptr<Impl> weak_impl = weak_from_this();
        std::weak_ptr<Session> weak_session = s;
        lookup_in_background(s->u.host, s->u.port, [weak_impl, weak_session](LookupResult found) {
            const auto owner = weak_impl.lock();
            if (!owner) return;
            // The handler holds no owner of its own: queued on a stopped loop, it must not keep it alive.
            asio::post(owner->io, [weak_impl, weak_session, found = std::move(found)] {
                const auto impl = weak_impl.lock();
                const auto session = weak_session.lock();
                if (!impl || !session || session->ended) return;
                if (found.addresses.empty()) return session->fail(found.error);
                impl->connect_to(session, found.addresses);
            });
        });
    }

    void connect_to(const std::shared_ptr<Session>& s, const std::vector<std::string>& addresses) {
        std::vector<tcp::endpoint> endpoints;
        std::error_code bad;
        const auto port = static_cast<unsigned short>(std::strtoul(s->u.port.c_str(), nullptr, 10));
        for (const auto& a : addresses) {
            const auto address = asio::ip::make_address(a, bad);
            if (!bad) endpoints.emplace_back(address, port);
        }
        if (endpoints.empty()) return s->fail("no usable address");
        asio::async_connect(s->socket->tcp(), endpoints, [this, s](const std::error_code& ec2, const tcp::endpoint&) {
            if (s->ended) return;
            if (ec2) return s->fail(ec2.message());
            s->failure = Ending::unavailable;  // the service is there; what follows fails the same next time
            s->socket->tls_handshake(true, s->u.host, [this, s](const std::error_code& ec3) {
                if (s->ended) return;
                if (ec3) return s->fail(ec3.message());
                upgrade(s);
            });
        });
    }

    void upgrade(const std::shared_ptr<Session>& s) {
        s->socket->write(ws::client_request(s->u.host_header, s->u.target, s->key), [this, s](const std::error_code& ec) {
            if (s->ended) return;
            if (ec) return s->fail(ec.message());
            s->socket->read_head([this, s](const std::error_code& ec2, std::string head, std::string rest) {
                if (s->ended) return;
                if (ec2) return s->fail(ec2.message());
                const auto res = ws::parse_head(head);
                if (!res) return s->fail("the answer to the websocket handshake is not HTTP");
                if (res->status != 101)
                    return s->end(Ending::unavailable,
                                  "the backend refused the Realtime connection (HTTP " + std::to_string(res->status) + ")");
                if (const std::string why = ws::check_upgrade(*res, s->key); !why.empty()) return s->fail(why);
                s->guard.cancel();
                s->channel = std::make_shared<ws::Channel>(std::move(s->socket), true, std::move(rest));
                s->channel->start([this, s](std::string text) { on_message(s, text); },
                                  [s](const std::string& why) {
                                      s->end(Ending::lost, "the Realtime connection was lost (" + why + "); reconnecting");
                                  });
                if (s->ended) return;
                s->topic = "realtime:mealbrook-orders-" + value;
                beat(s);
                join(s);
            });
        });
    }

    void beat(const std::shared_ptr<Session>& s) {
        s->heartbeat.expires_after(options.heartbeat);
        s->heartbeat.async_wait([this, s](const std::error_code& ec) {
            if (ec || s->ended) return;
            // Unanswered by the time the next one is due: nobody is listening on the other end.
            if (!s->heartbeat_ref.empty())
                return s->end(Ending::lost,
                              "the Realtime connection went silent (a heartbeat was not answered); reconnecting");
            s->heartbeat_ref = std::to_string(next_ref++);
            s->send(Json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()},
                         {"ref", s->heartbeat_ref}});
            beat(s);
        });
    }

    void join(const std::shared_ptr<Session>& s) {
        s->join_ref = std::to_string(next_ref++);
        s->confirmed = false;
        s->send(realtime_join(s->topic, column, value, apikey, s->join_ref, presence_key));
        if (s->confirm_armed) return;  // a rejoin: the limit counts from the first join
        s->confirm_armed = true;
        s->confirm.expires_after(options.confirm_timeout);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(options.confirm_timeout).count());
        s->confirm.async_wait([s, within = std::string(seconds)](const std::error_code& ec) {
            if (!ec && !s->confirmed)
                s->end(Ending::unavailable, "the backend did not confirm the Realtime subscription within " + within + " s");
        });
    }

    void on_message(const std::shared_ptr<Session>& s, const std::string& text) {
        Json msg;
        try {
            msg = parse_json_checked(text);  // the same limits as every other answer from outside
        } catch (const std::exception&) {
            return;
        }
        if (!msg.is_object()) return;
        auto str = [](const Json& o, const char* k) {
            auto it = o.find(k);
            return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string topic = str(msg, "topic"), event = str(msg, "event"), ref = str(msg, "ref");
        const Json payload = msg.contains("payload") && msg["payload"].is_object() ? msg["payload"] : Json::object();
        if (topic == "phoenix") {
            if (event == "phx_reply" && ref == s->heartbeat_ref) s->heartbeat_ref.clear();
            return;
        }
        if (topic != s->topic) return;
        if (event == "presence_state" || event == "presence_diff") {
            if (s->joined) presence(event, payload);
            return;
        }
        if (event == "phx_reply" && ref == s->join_ref) {
            if (str(payload, "status") == "ok") {
                s->joined = true;
                send_track(s);
                return;
            }
            std::string why;
            if (payload.contains("response") && payload["response"].is_object())
                why = str(payload["response"], "reason");
            s->end(Ending::unavailable,
                   "the backend refused the Realtime subscription" +
                       (why.empty() ? std::string() : " (" + outside_text(why) + ")"));
        } else if (event == "system") {
            const std::string extension = str(payload, "extension");
            if (!extension.empty() && extension != "postgres_changes") return;
            if (str(payload, "status") == "ok") {
                s->confirmed = true;
                s->confirm_armed = false;
                s->confirmed_at = Clock::now();
                s->confirm.cancel();
                set_mode(true, "");
                wake();  // changes are not replayed: what happened before the subscription needs a poll
            } else {
                // The advice fits only the "not enabled" answer; any other error is said as the server said it.
                const std::string message = str(payload, "message");
                const bool not_enabled = message.empty() || message.find("enabled") != std::string::npos ||
                                         message.find("publication") != std::string::npos;
                s->end(Ending::unavailable,
                       not_enabled ? std::string(NOT_ENABLED)
                                   : "the backend could not start the Realtime subscription (" + outside_text(message) + ")");
            }
        } else if (event == "postgres_changes") {
            if (!s->confirmed) return;
            const Json* record = nullptr;
            if (auto d = payload.find("data"); d != payload.end() && d->is_object())
                if (auto r = d->find("record"); r != d->end() && r->is_object()) record = &*r;
            wake(record ? *record : Json());
        } else if (event == "phx_error" || event == "phx_close") {
            // The channel fell over on the server; the socket is still good. Rejoins wait as reconnects do.
            if (s->joined) presence("presence_lost", Json::object());
            s->joined = false;
            if (s->confirmed && s->confirmed_at && Clock::now() - *s->confirmed_at >= options.lasting) s->rejoins = 0;
            s->confirmed = false;
            const auto wait = options.reconnect.empty()
                                  ? std::chrono::milliseconds(1000)
                                  : options.reconnect[std::min(s->rejoins, options.reconnect.size() - 1)];
            ++s->rejoins;
            s->rejoin.expires_after(wait);
            s->rejoin.async_wait([this, s](const std::error_code& ec) {
                if (!ec && !s->ended) join(s);
            });
        }
    }

    void session_ended(const Ending& e) {
        current.reset();
        if (stopping || e.kind == Ending::stopped) return;
        if (e.lasted) lost_in_a_row = 0;  // a socket dropped right after each confirmation keeps backing off
        set_mode(false, e.reason);
        std::chrono::milliseconds wait = options.resubscribe;
        if (e.kind == Ending::lost && !options.reconnect.empty()) {
            wait = options.reconnect[std::min(lost_in_a_row, options.reconnect.size() - 1)];
            ++lost_in_a_row;
        }
        pause.expires_after(wait);
        pause.async_wait([this](const std::error_code& ec) {
            if (!ec) connect();
        });
    }
};

RealtimeListener::RealtimeListener(std::string url, std::string apikey, std::string column, std::string value,
                                   RealtimeOptions options, OnWake on_wake, OnMode on_mode)
    : impl_(std::make_shared<Impl>()) {
    impl_->url = std::move(url);
    impl_->apikey = std::move(apikey);
    impl_->column = std::move(column);
    impl_->value = std::move(value);
    impl_->options = std::move(options);
    impl_->on_wake = std::move(on_wake);
    impl_->on_mode = std::move(on_mode);
}

RealtimeListener::~RealtimeListener() { stop(); }

void RealtimeListener::on_presence(OnPresence fn) { impl_->on_presence = std::move(fn); }

void RealtimeListener::track(std::string key, Json meta) {
    asio::post(impl_->io, [impl = impl_, key = std::move(key), meta = std::move(meta)]() mutable {
        const bool same_key = impl->presence_key == key;
        impl->presence_key = std::move(key);
        impl->presence_meta = std::move(meta);
        // A new key takes effect at the next join; the same one is updated on the channel at once.
        if (same_key) impl->send_track(impl->current);
    });
}

void RealtimeListener::start() {
    if (impl_->thread.joinable()) return;
    asio::post(impl_->io, [impl = impl_] { impl->connect(); });
    impl_->thread = std::thread([impl = impl_] {
        for (;;) {
            try {
                impl->io.run();
                return;
            } catch (...) {
                // A fault in one message must not end the wake-ups or the program; polling goes on regardless.
            }
        }
    });
}

void RealtimeListener::stop() {
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [impl = impl_] {
        impl->stopping = true;
        if (auto s = impl->current) s->end(Ending::stopped, "");
        impl->pause.cancel();
        impl->quiet.cancel();
    });
    impl_->thread.join();
}

}  // namespace mb
