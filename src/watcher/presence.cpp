/*
 * Turns this agent's description into the JSON it tracks, reads other agents' back as outside
 * input, and keeps a bounded book of who is present. The book starts out unknown: reset() fills it
 * from a whole state, apply() changes it by diffs, and lose() empties it until the next reset().
 * agents() reduces each key to its newest meta and sorts the result; printing_ahead() goes through
 * such a list. The book takes no lock, so its callers must keep their calls from overlapping.
 */
#include "watcher/presence.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "core/activity_log.hpp"
#include "core/loose.hpp"

namespace mb {

// Each half is padded to eight hex digits, so the key has 16 characters and fills the buffer with
// its closing zero.
std::string new_presence_key() {
    std::random_device rd;
    char key[17];
    std::snprintf(key, sizeof key, "%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
    return key;
}

Json presence_meta(const ListeningAgent& me) {
    return Json{{"computer", me.computer}, {"user", me.user},
                {"settings", me.settings}, {"version", me.version},
                {"since", me.since ? iso8601_utc(*me.since) : std::string()},
                {"prints", me.prints}};
}

ListeningAgent read_presence_meta(const std::string& key, const Json& meta) {
    ListeningAgent a;
    a.key = outside_text(key, 100);
    if (!meta.is_object()) return a;
    a.computer = outside_text(filled_text(meta, "computer"), 64);
    a.user = outside_text(filled_text(meta, "user"), 64);
    a.settings = outside_text(filled_text(meta, "settings"), 200);
    a.version = outside_text(filled_text(meta, "version"), 32);
    if (const auto ts = parse_iso8601(filled_text(meta, "since"))) a.since = ts->utc();
    const auto p = meta.find("prints");
    // Only a JSON true counts: the text "true" or the number 1 reads as not printing, and neither
    // throws.
    a.prints = p != meta.end() && p->is_boolean() && p->get<bool>();
    return a;
}

namespace {
// A presence entry's metas, as Phoenix sends them: {"metas": [{"phx_ref": "...", ...}]}.
const Json* metas_of(const Json& entry) {
    if (!entry.is_object()) return nullptr;
    const auto m = entry.find("metas");
    return m != entry.end() && m->is_array() ? &*m : nullptr;
}
std::string ref_of(const Json& meta) {
    const auto r = meta.find("phx_ref");
    return r != meta.end() && r->is_string() ? r->get<std::string>() : std::string();
}
}  // namespace

void PresenceBook::join(const std::string& key, const Json& entry) {
    const Json* metas = metas_of(entry);
    if (!metas) return;
    // At 64 keys a new one is turned away, while a key already in the book still gets its updates.
    if (!metas_.count(key) && metas_.size() >= MAX_KEYS) return;
    auto& list = metas_[key];
    for (const Json& meta : *metas) {
        if (!meta.is_object()) continue;
        const std::string ref = ref_of(meta);
        // A meta without a ref cannot be matched by a leave: it stands for the key's whole state.
        if (ref.empty()) list.clear();
        // A ref seen again replaces its older meta and moves to the end, where agents() looks for
        // the newest.
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& m) { return !ref.empty() && m.first == ref; }),
                   list.end());
        list.emplace_back(ref, meta);
        if (list.size() > MAX_METAS) list.erase(list.begin());
    }
    // The lookup above may have made an empty entry, as when no meta was an object; left in, it
    // would use up one of the 64 keys.
    if (list.empty()) metas_.erase(key);
}

void PresenceBook::reset(const Json& state) {
    metas_.clear();
    known_ = true;
    if (!state.is_object()) return;
    for (const auto& [key, entry] : state.items()) join(key, entry);
}

void PresenceBook::apply(const Json& diff) {
    if (!known_ || !diff.is_object()) return;  // a diff before the state it changes says too little
    // A changed meta can come as a join and a leave of one key: with ref A kept, joining B gives
    // A, B, and leaving A then gives B, so the key stays in the book throughout.
    if (const auto j = diff.find("joins"); j != diff.end() && j->is_object())
        for (const auto& [key, entry] : j->items()) join(key, entry);
    if (const auto l = diff.find("leaves"); l != diff.end() && l->is_object())
        for (const auto& [key, entry] : l->items()) {
            const auto it = metas_.find(key);
            const Json* metas = metas_of(entry);
            if (it == metas_.end() || !metas) continue;
            for (const Json& meta : *metas) {
                const std::string ref = meta.is_object() ? ref_of(meta) : std::string();
                auto& list = it->second;
                if (ref.empty()) list.clear();
                list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& m) { return m.first == ref; }),
                           list.end());
            }
            if (it->second.empty()) metas_.erase(it);
        }
}

void PresenceBook::lose() {
    known_ = false;
    metas_.clear();
}

std::vector<ListeningAgent> PresenceBook::agents(const std::string& self_key) const {
    std::vector<ListeningAgent> out;
    for (const auto& [key, list] : metas_) {
        if (list.empty()) continue;
        ListeningAgent a = read_presence_meta(key, list.back().second);
        a.self = key == self_key;
        out.push_back(std::move(a));
    }
    // Earliest start first, those without a time last, equal ones by key: 09:05, 09:12, none.
    std::stable_sort(out.begin(), out.end(), [](const ListeningAgent& a, const ListeningAgent& b) {
        if (a.since != b.since) return a.since && (!b.since || *a.since < *b.since);
        return a.key < b.key;
    });
    return out;
}

std::optional<ListeningAgent> printing_ahead(const std::vector<ListeningAgent>& agents, const ListeningAgent& me) {
    for (const ListeningAgent& a : agents) {
        if (a.key == me.key || !a.prints) continue;
        // While this agent stands by, the first one that prints is enough; in the order agents()
        // gives, that is the one that began earliest.
        if (!me.prints) return a;
        // Both print: the one that began first goes on. One without a time began later than any.
        const bool earlier = a.since && (!me.since || *a.since < *me.since ||
                                         (*a.since == *me.since && a.key < me.key));
        // With this agent printing since 09:12, one since 09:05 is returned and one since 09:20 is
        // passed over; at an equal 09:12, key 3a goes before key 7f.
        if (earlier) return a;
    }
    return std::nullopt;
}

std::string agent_words(const ListeningAgent& a) {
    return "Agent on " + (a.computer.empty() ? std::string("another computer") : a.computer) +
           (a.since ? " (since " + format_local_time(*a.since, "%H:%M") + ")" : std::string());
}

std::string agent_line(const ListeningAgent& a) {
    std::string line = a.computer.empty() ? std::string("another computer") : a.computer;
    if (!a.user.empty()) line += ", user " + a.user;
    if (!a.settings.empty()) line += ", " + a.settings;
    if (!a.version.empty()) line += ", " + a.version;
    if (a.since) line += ", since " + format_local_time(*a.since, "%H:%M");
    line += a.prints ? ": prints" : ": stands by";
    if (a.self) line += " (this one)";
    return line;
}

}  // namespace mb
