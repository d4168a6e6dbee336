#pragma once
// A Realtime service on loopback that speaks enough of the Phoenix channel protocol for the watcher:
// joins and their replies, the `system` confirmation (or the "not enabled" error), heartbeats, change
// events on demand, presences (each socket's tracked meta per channel, `presence_state` at a join and
// `presence_diff` to every member at a track, an untrack or a socket's end), dropping every socket and
// going silent. Plain ws://, or wss:// with a certificate
// made for "localhost" at start.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mbtest {

class RealtimeServer {
public:
    // close_join: the channel is closed at once (phx_close); system_error: a `system` error that is not
    // the "not enabled" one; drop_after_confirm: the socket is closed right after the confirmation.
    enum class Answer {
        confirm, not_enabled, refuse_handshake, refuse_join, no_confirmation, close_join, system_error,
        drop_after_confirm
    };

    explicit RealtimeServer(bool tls = false);
    ~RealtimeServer();
    RealtimeServer(const RealtimeServer&) = delete;
    RealtimeServer& operator=(const RealtimeServer&) = delete;

    int port() const;
    // ws(s)://HOST:PORT/realtime/v1/websocket?apikey=KEY&vsn=1.0.0
    std::string url(const std::string& host = "127.0.0.1", const std::string& apikey = "test-key") const;
    // The PEM file of the test certificate (wss only): trust it through SSL_CERT_FILE.
    std::string cert_file() const;

    // How later joins (and handshakes) are answered.
    void set_answer(Answer a);
    // Silent: every message is read and none answered, heartbeats included.
    void set_silent(bool silent);
    // A postgres_changes event for `record` on every joined channel, whatever its filter.
    void send_change(const mb::Json& record);
    // Closes every open socket at once.
    void drop_all();

    // Until `n` subscriptions in all have been confirmed, or the time is up; the count so far.
    int wait_confirmed(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    int connections() const;
    // Presences tracked on open sockets now.
    int presences() const;
    int heartbeats() const;
    // The payload of every phx_join so far, and the query of every handshake.
    std::vector<mb::Json> joins() const;
    std::vector<std::string> handshake_targets() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mbtest
