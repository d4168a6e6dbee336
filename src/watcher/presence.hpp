#pragma once
// Who else listens for the target: each listening agent tracks itself on its Realtime channel (the
// channel's presences), with where it runs, since when, and whether it prints or stands by. Without the
// standby set up, this is how agents on different computers keep from both printing.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/timestamp.hpp"

namespace mb {

struct ListeningAgent {
    std::string key;  // the presence key: one per running agent
    std::string computer, user, settings, version;
    std::optional<UtcTime> since;  // when it began to print, or to listen while it stands by
    bool prints = false;
    bool self = false;  // this agent
};

// A key for one running agent: random, so two agents never share one.
std::string new_presence_key();

// What an agent tracks, and how another reads it; outside text is made safe and cut.
Json presence_meta(const ListeningAgent& me);
ListeningAgent read_presence_meta(const std::string& key, const Json& meta);

// The channel's presences as the service last told them: the whole state at a join, then its diffs.
// Bounded, for the service is outside input.
class PresenceBook {
public:
    static constexpr std::size_t MAX_KEYS = 64, MAX_METAS = 8;

    void reset(const Json& state);  // presence_state
    void apply(const Json& diff);   // presence_diff
    void lose();                    // the channel is gone: nothing is known
    bool known() const { return known_; }
    // One per key (its newest meta), `self_key`'s marked; the earliest first.
    std::vector<ListeningAgent> agents(const std::string& self_key) const;

private:
    void join(const std::string& key, const Json& entry);
    bool known_ = false;
    // key -> (phx_ref, meta), oldest first
    std::map<std::string, std::vector<std::pair<std::string, Json>>> metas_;
};

// The agent that prints for the target ahead of this one, if any: while this one prints, another that
// prints and began before it (at the same moment: the smaller key); while it does not, any that prints.
std::optional<ListeningAgent> printing_ahead(const std::vector<ListeningAgent>& agents, const ListeningAgent& me);

// "Agent on TILL-1 (since 09:12)".
std::string agent_words(const ListeningAgent& a);
// One line for a list of agents: "TILL-1, user pos, /home/pos/.mealbrook_printer.json, 1.4.0, since 09:12:
// prints (this one)".
std::string agent_line(const ListeningAgent& a);

}  // namespace mb
