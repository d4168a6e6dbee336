#pragma once
// Realtime wake-ups: a websocket to the backend's Realtime service (the Phoenix channel protocol) that
// is told whenever a row of `orders` for the watcher's target changes. It only wakes the poll loop; the
// poll still decides what prints, so a missed or repeated event can never lose or double a bill.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mb {

struct RealtimeOptions {
    std::chrono::milliseconds heartbeat{25000};       // Realtime closes a socket with no heartbeat for 60 s
    std::chrono::milliseconds confirm_timeout{10000};  // from the join to the `system` confirmation
    std::chrono::milliseconds connect_timeout{10000};  // name lookup, connect, TLS and websocket handshakes
    std::chrono::milliseconds resubscribe{300000};     // after the backend said no
    // After a dropped or silent socket; the last one repeats.
    std::vector<std::chrono::milliseconds> reconnect{std::chrono::seconds(1), std::chrono::seconds(2),
                                                     std::chrono::seconds(5), std::chrono::seconds(10)};
    // Only a subscription that lasted this long starts the reconnect waits (and rejoin waits) afresh.
    std::chrono::milliseconds lasting{60000};
    // After an on/off pair of reports, the next change is reported no sooner than this.
    std::chrono::milliseconds mode_quiet{300000};
};

// "https://x.supabase.co" -> "wss://x.supabase.co/realtime/v1/websocket?apikey=KEY&vsn=1.0.0".
// Throws std::invalid_argument for anything but an http(s) URL.
std::string realtime_url(const std::string& supabase_url, const std::string& apikey);
struct WsUrl {
    bool tls = false;
    std::string host, port, target;  // an IPv6 host without its brackets
    std::string host_header;         // as the Host header sends it: "[::1]:8080"
};
WsUrl parse_ws_url(const std::string& url);

// A filter value as PostgREST's grammar reads it: quoted when it holds , ( ) " \ : or outer blanks.
std::string filter_value(const std::string& value);

// The join of one channel for changes of `orders` rows whose `column` equals `value`; `presence_key`
// names this client among the channel's presences (empty: the service picks one).
Json realtime_join(const std::string& topic, const std::string& column, const std::string& value,
                   const std::string& access_token, const std::string& ref, const std::string& presence_key = "");

class RealtimeListener {
public:
    // `record`: the changed row an event carries (an object), or null for a wake-up with no row (the
    // subscription confirmed, so what happened before it needs a poll).
    using OnWake = std::function<void(const Json& record)>;
    // `on` true: wake-ups work; false: they do not, and `reason` says why in plain words.
    using OnMode = std::function<void(bool on, const std::string& reason)>;
    // The channel's presences: "presence_state" (all of them, as the service sends them at a join),
    // "presence_diff" (joins and leaves), or "presence_lost" (the channel is gone: nothing is known).
    using OnPresence = std::function<void(const std::string& event, const Json& payload)>;

    // Listens on a thread of its own from start() until stop() or destruction. Never throws from there.
    RealtimeListener(std::string url, std::string apikey, std::string column, std::string value,
                     RealtimeOptions options, OnWake on_wake, OnMode on_mode);
    ~RealtimeListener();
    RealtimeListener(const RealtimeListener&) = delete;
    RealtimeListener& operator=(const RealtimeListener&) = delete;

    // Before start(): told of every presence message of the channel.
    void on_presence(OnPresence fn);
    // This client's presence on the channel, under `key`: tracked at every join from now on, and at once
    // when joined. Any thread.
    void track(std::string key, Json meta);

    void start();
    // Closes the socket and ends the thread; waits for it.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mb
