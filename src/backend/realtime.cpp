#include "backend/realtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mb {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using net::use_awaitable;

namespace {

std::string url_encoded(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct WsUrl {
    bool tls = false;
    std::string host, port, target;
};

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
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        u.host = authority.substr(0, colon);
        u.port = authority.substr(colon + 1);
    } else {
        u.host = authority;
        u.port = u.tls ? "443" : "80";
    }
    if (u.host.empty()) throw std::invalid_argument("the websocket URL has no host");
    return u;
}

const char* const NOT_ENABLED =
    "the orders table is not enabled for Realtime on the backend. Its owner must add it to the publication "
    "(alter publication supabase_realtime add table public.orders) and let this key read the orders (a select "
    "policy)";

// How a connection ended, and what that means for the next try.
struct Ending {
    enum Kind { lost, unavailable, stopped } kind = lost;
    std::string reason;
    bool was_confirmed = false;
};

}  // namespace

std::string realtime_url(const std::string& supabase_url, const std::string& apikey) {
    std::string base = supabase_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string scheme;
    if (base.rfind("https://", 0) == 0) {
        scheme = "wss://";
        base = base.substr(8);
    } else if (base.rfind("http://", 0) == 0) {
        scheme = "ws://";
        base = base.substr(7);
    } else {
        throw std::invalid_argument("the backend URL is not an http(s) URL");
    }
    if (base.empty()) throw std::invalid_argument("the backend URL has no host");
    return scheme + base + "/realtime/v1/websocket?apikey=" + url_encoded(apikey) + "&vsn=1.0.0";
}

Json realtime_join(const std::string& topic, const std::string& column, const std::string& value,
                   const std::string& access_token, const std::string& ref) {
    Json changes = Json::array();
    for (const char* event : {"INSERT", "UPDATE"})
        changes.push_back(
            Json{{"event", event}, {"schema", "public"}, {"table", "orders"}, {"filter", column + "=eq." + value}});
    return Json{{"topic", topic},
                {"event", "phx_join"},
                {"payload",
                 {{"config",
                   {{"broadcast", {{"ack", false}, {"self", false}}},
                    {"presence", {{"key", ""}}},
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

    net::io_context io;
    net::steady_timer pause{io};
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::function<void()> abort_session;  // io thread only
    enum class Mode { unknown, on, off } mode = Mode::unknown;
    int next_ref = 1;

    void set_mode(bool on, const std::string& reason) {
        const Mode m = on ? Mode::on : Mode::off;
        if (m == mode) return;
        mode = m;
        try {
            if (on_mode) on_mode(on, reason);
        } catch (...) {
        }
    }
    void wake() {
        try {
            if (on_wake) on_wake();
        } catch (...) {
        }
    }

    template <class Stream>
    struct Session {
        explicit Session(Stream s) : ws(std::move(s)), resolver(ws.get_executor()), writer_bell(ws.get_executor()),
                                     heartbeat(ws.get_executor()), confirm(ws.get_executor()) {}
        Stream ws;
        net::ip::tcp::resolver resolver;
        net::steady_timer writer_bell, heartbeat, confirm;
        std::deque<std::string> outbox;
        std::string topic, join_ref, heartbeat_ref;
        bool joined = false, confirmed = false, ended = false;
        Ending ending;

        void end(Ending::Kind kind, const std::string& reason) {
            if (ended) return;
            ended = true;
            ending.kind = kind;
            ending.reason = reason;
            resolver.cancel();
            writer_bell.cancel();
            heartbeat.cancel();
            confirm.cancel();
            error_code ec;
            beast::get_lowest_layer(ws).socket().close(ec);
        }
        void send(const Json& msg) {
            outbox.push_back(msg.dump());
            writer_bell.cancel();
        }
    };

    template <class S>
    static net::awaitable<void> write_loop(std::shared_ptr<S> s) {
        while (!s->ended) {
            if (s->outbox.empty()) {
                error_code ec;
                s->writer_bell.expires_at(net::steady_timer::time_point::max());
                co_await s->writer_bell.async_wait(net::redirect_error(use_awaitable, ec));
                continue;
            }
            const std::string msg = std::move(s->outbox.front());
            s->outbox.pop_front();
            error_code ec;
            co_await s->ws.async_write(net::buffer(msg), net::redirect_error(use_awaitable, ec));
            if (ec) s->end(Ending::lost, "the Realtime connection was lost (" + ec.message() + "); reconnecting");
        }
    }

    template <class S>
    net::awaitable<void> heartbeat_loop(std::shared_ptr<S> s) {
        while (!s->ended) {
            error_code ec;
            s->heartbeat.expires_after(options.heartbeat);
            co_await s->heartbeat.async_wait(net::redirect_error(use_awaitable, ec));
            if (s->ended) co_return;
            // Unanswered by the time the next one is due: nobody is listening on the other end.
            if (!s->heartbeat_ref.empty()) {
                s->end(Ending::lost, "the Realtime connection went silent (a heartbeat was not answered); reconnecting");
                co_return;
            }
            s->heartbeat_ref = std::to_string(next_ref++);
            s->send(Json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()},
                         {"ref", s->heartbeat_ref}});
        }
    }

    template <class S>
    void join(const std::shared_ptr<S>& s) {
        s->join_ref = std::to_string(next_ref++);
        s->joined = s->confirmed = false;
        s->send(realtime_join(s->topic, column, value, apikey, s->join_ref));
        s->confirm.expires_after(options.confirm_timeout);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(options.confirm_timeout).count());
        s->confirm.async_wait([s, within = std::string(seconds)](error_code ec) {
            if (!ec && !s->confirmed)
                s->end(Ending::unavailable, "the backend did not confirm the Realtime subscription within " + within + " s");
        });
    }

    template <class S>
    void on_message(const std::shared_ptr<S>& s, const std::string& text) {
        const Json msg = Json::parse(text, nullptr, false);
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
        if (event == "phx_reply" && ref == s->join_ref) {
            if (str(payload, "status") == "ok") {
                s->joined = true;
                return;
            }
            std::string why;
            if (payload.contains("response") && payload["response"].is_object())
                why = str(payload["response"], "reason");
            s->end(Ending::unavailable,
                   "the backend refused the Realtime subscription" + (why.empty() ? std::string() : " (" + why + ")"));
        } else if (event == "system") {
            const std::string extension = str(payload, "extension");
            if (!extension.empty() && extension != "postgres_changes") return;
            if (str(payload, "status") == "ok") {
                s->confirmed = true;
                s->ending.was_confirmed = true;
                s->confirm.cancel();
                set_mode(true, "");
                wake();  // changes are not replayed: what happened before the subscription needs a poll
            } else {
                s->end(Ending::unavailable, NOT_ENABLED);
            }
        } else if (event == "postgres_changes") {
            if (s->confirmed) wake();
        } else if (event == "phx_error" || event == "phx_close") {
            join(s);  // the channel fell over on the server; the socket is still good
        }
    }

    template <class Stream>
    net::awaitable<Ending> run_session(std::shared_ptr<Session<Stream>> s, const WsUrl& u) {
        using S = Session<Stream>;
        abort_session = [w = std::weak_ptr<S>(s)] {
            if (auto p = w.lock()) p->end(Ending::stopped, "");
        };
        auto& tcp = beast::get_lowest_layer(s->ws);
        // Every step up to the websocket handshake shares one deadline.
        const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
        auto executor = co_await net::this_coro::executor;
        net::steady_timer guard(executor);
        guard.expires_at(deadline);
        guard.async_wait([w = std::weak_ptr<S>(s)](error_code ec) {
            if (auto p = w.lock(); p && !ec) p->end(Ending::lost, "the Realtime service did not answer in time");
        });
        Ending::Kind failure = Ending::lost;
        try {
            const auto found = co_await s->resolver.async_resolve(u.host, u.port, use_awaitable);
            tcp.expires_at(deadline);
            co_await tcp.async_connect(found, use_awaitable);
            failure = Ending::unavailable;  // the service is there; what follows fails the same next time
            if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
                if (!SSL_set_tlsext_host_name(s->ws.next_layer().native_handle(), u.host.c_str()))
                    throw std::runtime_error("cannot set the TLS server name");
                s->ws.next_layer().set_verify_mode(net::ssl::verify_peer);
                s->ws.next_layer().set_verify_callback(net::ssl::host_name_verification(u.host));
                co_await s->ws.next_layer().async_handshake(net::ssl::stream_base::client, use_awaitable);
            }
            tcp.expires_never();
            s->ws.set_option(websocket::stream_base::timeout{
                std::chrono::duration_cast<std::chrono::seconds>(options.connect_timeout), websocket::stream_base::none(),
                false});
            websocket::response_type res;
            // Named before the co_await: g++ 12 mishandles temporaries inside a co_await expression.
            std::string host_header = u.host;
            if (u.port != (u.tls ? "443" : "80")) host_header += ":" + u.port;
            error_code ec;
            co_await s->ws.async_handshake(res, host_header, u.target, net::redirect_error(use_awaitable, ec));
            if (ec == websocket::error::upgrade_declined)
                throw std::runtime_error("the backend refused the Realtime connection (HTTP " +
                                         std::to_string(res.result_int()) + ")");
            if (ec) throw boost::system::system_error(ec);
        } catch (const std::exception& e) {
            guard.cancel();
            if (!s->ended) {
                std::string what = e.what();
                if (what.find("refused the Realtime") == std::string::npos)
                    what = "cannot reach the Realtime service (" + what + ")";
                s->end(failure, what);
            }
            co_return s->ending;
        }
        guard.cancel();
        if (s->ended) co_return s->ending;

        s->ws.text(true);
        s->topic = "realtime:mealbrook-orders-" + value;
        net::co_spawn(io, write_loop(s), net::detached);
        net::co_spawn(io, heartbeat_loop(s), net::detached);
        join(s);
        beast::flat_buffer buf;
        while (!s->ended) {
            error_code ec;
            co_await s->ws.async_read(buf, net::redirect_error(use_awaitable, ec));
            if (ec) {
                s->end(Ending::lost, "the Realtime connection was lost (" + ec.message() + "); reconnecting");
                break;
            }
            on_message(s, beast::buffers_to_string(buf.data()));
            buf.consume(buf.size());
        }
        co_return s->ending;
    }

    net::awaitable<void> main_loop() {
        std::size_t lost_in_a_row = 0;
        while (!stopping) {
            Ending e;
            try {
                const WsUrl u = parse_ws_url(url);
                if (u.tls) {
                    net::ssl::context ctx(net::ssl::context::tls_client);
                    ctx.set_default_verify_paths();
                    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
                    auto s = std::make_shared<Session<Stream>>(Stream(io, ctx));
                    e = co_await run_session(s, u);
                } else {
                    using Stream = websocket::stream<beast::tcp_stream>;
                    auto s = std::make_shared<Session<Stream>>(Stream(io));
                    e = co_await run_session(s, u);
                }
            } catch (const std::exception& ex) {
                e.kind = Ending::unavailable;
                e.reason = std::string("the Realtime address is not usable (") + ex.what() + ")";
            }
            abort_session = nullptr;
            if (stopping || e.kind == Ending::stopped) break;
            if (e.was_confirmed) lost_in_a_row = 0;
            set_mode(false, e.reason);
            std::chrono::milliseconds wait = options.resubscribe;
            if (e.kind == Ending::lost && !options.reconnect.empty()) {
                wait = options.reconnect[std::min(lost_in_a_row, options.reconnect.size() - 1)];
                ++lost_in_a_row;
            }
            error_code ec;
            pause.expires_after(wait);
            co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
        }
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

void RealtimeListener::start() {
    if (impl_->thread.joinable()) return;
    net::co_spawn(impl_->io, impl_->main_loop(), net::detached);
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
    net::post(impl_->io, [impl = impl_] {
        impl->stopping = true;
        if (impl->abort_session) impl->abort_session();
        impl->pause.cancel();
    });
    impl_->thread.join();
}

}  // namespace mb
