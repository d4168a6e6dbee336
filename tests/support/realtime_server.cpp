#include "realtime_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace mbtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using net::use_awaitable;
using mb::Json;

namespace {

struct Pem {
    std::string cert, key;
};

// A self-signed certificate for "localhost" only (no IP address), so a client that checks host names
// accepts it at localhost and refuses it at 127.0.0.1.
Pem make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    auto to_text = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    };
    Pem pem;
    pem.cert = to_text([&](BIO* b) { PEM_write_bio_X509(b, x); });
    pem.key = to_text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

struct RealtimeServer::Impl : std::enable_shared_from_this<RealtimeServer::Impl> {
    bool tls = false;
    net::io_context io;
    net::ssl::context ssl{net::ssl::context::tls_server};
    net::ip::tcp::acceptor acceptor{io};
    std::thread thread;
    std::string cert_path;

    mutable std::mutex mu;
    std::condition_variable cv;
    Answer answer = Answer::confirm;
    bool silent = false;
    int confirmed = 0, connections = 0, heartbeats = 0;
    std::vector<Json> joins;
    std::vector<std::string> targets;

    // One client: its outbox is written by one coroutine, so replies and events never overlap.
    struct Peer {
        virtual ~Peer() = default;
        virtual void close() = 0;
        std::deque<std::string> outbox;
        std::unique_ptr<net::steady_timer> bell;
        std::vector<std::string> topics;
        bool closed = false;
        void send(const Json& m) {
            outbox.push_back(m.dump());
            bell->cancel();
        }
    };
    std::vector<std::weak_ptr<Peer>> peers;  // io thread only

    template <class Stream>
    struct PeerOf : Peer {
        explicit PeerOf(Stream s) : ws(std::move(s)) { bell = std::make_unique<net::steady_timer>(ws.get_executor()); }
        void close() override {
            closed = true;
            bell->cancel();
            error_code ec;
            beast::get_lowest_layer(ws).socket().close(ec);
        }
        Stream ws;
    };

    template <class P>
    static net::awaitable<void> writer(std::shared_ptr<P> p) {
        while (!p->closed) {
            if (p->outbox.empty()) {
                error_code ec;
                p->bell->expires_at(net::steady_timer::time_point::max());
                co_await p->bell->async_wait(net::redirect_error(use_awaitable, ec));
                continue;
            }
            const std::string m = std::move(p->outbox.front());
            p->outbox.pop_front();
            error_code ec;
            co_await p->ws.async_write(net::buffer(m), net::redirect_error(use_awaitable, ec));
            if (ec) p->close();
        }
    }

    void on_message(Peer& p, const std::string& text) {
        const Json m = Json::parse(text, nullptr, false);
        if (!m.is_object()) return;
        const std::string topic = m.value("topic", ""), event = m.value("event", ""), ref = m.value("ref", "");
        Answer a;
        {
            std::lock_guard lk(mu);
            if (event == "heartbeat") ++heartbeats;
            if (silent) return;
            a = answer;
            if (event == "phx_join") joins.push_back(m.value("payload", Json::object()));
        }
        if (topic == "phoenix" && event == "heartbeat") {
            p.send(Json{{"topic", "phoenix"}, {"event", "phx_reply"}, {"payload", {{"status", "ok"}, {"response", Json::object()}}},
                        {"ref", ref}});
            return;
        }
        if (event != "phx_join") return;
        if (a == Answer::refuse_join) {
            p.send(Json{{"topic", topic}, {"event", "phx_reply"},
                        {"payload", {{"status", "error"}, {"response", {{"reason", "Invalid JWT"}}}}}, {"ref", ref}});
            return;
        }
        p.topics.push_back(topic);
        p.send(Json{{"topic", topic}, {"event", "phx_reply"},
                    {"payload", {{"status", "ok"}, {"response", {{"postgres_changes", Json::array()}}}}}, {"ref", ref}});
        if (a == Answer::confirm) {
            p.send(Json{{"topic", topic}, {"event", "system"},
                        {"payload", {{"channel", topic}, {"extension", "postgres_changes"},
                                     {"message", "Subscribed to PostgreSQL"}, {"status", "ok"}}},
                        {"ref", nullptr}});
            std::lock_guard lk(mu);
            ++confirmed;
            cv.notify_all();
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

    template <class Stream>
    net::awaitable<void> serve(std::shared_ptr<PeerOf<Stream>> p) {
        auto self = shared_from_this();
        try {
            if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>)
                co_await p->ws.next_layer().async_handshake(net::ssl::stream_base::server, use_awaitable);
            beast::flat_buffer buf;
            http::request<http::string_body> req;
            co_await http::async_read(p->ws.next_layer(), buf, req, use_awaitable);
            bool refuse;
            {
                std::lock_guard lk(mu);
                targets.push_back(std::string(req.target()));
                ++connections;
                refuse = answer == Answer::refuse_handshake;
            }
            if (refuse || !websocket::is_upgrade(req)) {
                http::response<http::string_body> res{http::status::forbidden, req.version()};
                res.body() = "{\"message\":\"Realtime is disabled for this project\"}";
                res.prepare_payload();
                co_await http::async_write(p->ws.next_layer(), res, use_awaitable);
                p->close();
                co_return;
            }
            co_await p->ws.async_accept(req, use_awaitable);
            p->ws.text(true);
            peers.push_back(p);
            net::co_spawn(io, writer(p), net::detached);
            while (!p->closed) {
                buf.consume(buf.size());
                co_await p->ws.async_read(buf, use_awaitable);
                on_message(*p, beast::buffers_to_string(buf.data()));
            }
        } catch (const std::exception&) {
        }
        p->close();
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            net::ip::tcp::socket s(io);
            co_await acceptor.async_accept(s, net::redirect_error(use_awaitable, ec));
            if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            if (tls) {
                using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
                net::co_spawn(io, serve(std::make_shared<PeerOf<Stream>>(Stream(beast::tcp_stream(std::move(s)), ssl))),
                              net::detached);
            } else {
                using Stream = websocket::stream<beast::tcp_stream>;
                net::co_spawn(io, serve(std::make_shared<PeerOf<Stream>>(Stream(beast::tcp_stream(std::move(s))))),
                              net::detached);
            }
        }
    }

    template <class Fn>
    void on_io(Fn fn) {
        net::post(io, [self = shared_from_this(), fn] {
            for (auto& w : self->peers)
                if (auto p = w.lock(); p && !p->closed) fn(*p);
        });
    }
};

RealtimeServer::RealtimeServer(bool tls) : impl_(std::make_shared<Impl>()) {
    impl_->tls = tls;
    if (tls) {
        const Pem pem = make_certificate();
        impl_->ssl.use_certificate_chain(net::buffer(pem.cert));
        impl_->ssl.use_private_key(net::buffer(pem.key), net::ssl::context::pem);
        static std::atomic<int> counter{0};
        impl_->cert_path = (std::filesystem::temp_directory_path() /
                            ("mealbrook-realtime-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pem"))
                               .string();
        std::ofstream(impl_->cert_path) << pem.cert;
    }
    net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

RealtimeServer::~RealtimeServer() {
    net::post(impl_->io, [impl = impl_] {
        error_code ec;
        impl->acceptor.close(ec);
        for (auto& w : impl->peers)
            if (auto p = w.lock()) p->close();
    });
    impl_->thread.join();
    if (!impl_->cert_path.empty()) std::filesystem::remove(impl_->cert_path);
}

int RealtimeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RealtimeServer::url(const std::string& host, const std::string& apikey) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) +
           "/realtime/v1/websocket?apikey=" + apikey + "&vsn=1.0.0";
}

std::string RealtimeServer::cert_file() const { return impl_->cert_path; }

void RealtimeServer::set_answer(Answer a) {
    std::lock_guard lk(impl_->mu);
    impl_->answer = a;
}

void RealtimeServer::set_silent(bool silent) {
    std::lock_guard lk(impl_->mu);
    impl_->silent = silent;
}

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

int RealtimeServer::wait_confirmed(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, limit, [&] { return impl_->confirmed >= n; });
    return impl_->confirmed;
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
