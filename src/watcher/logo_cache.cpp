/*
 * Serves prepared logos by address from memory first, then from a file on disk, and only then by
 * fetching. A logo found in either store is returned without waiting for the network, and a
 * detached thread asks the address whether it has changed once the last check is old enough. One
 * mutex guards the entries, their use counter, the warnings and the count of running checks. It is
 * released or not held while a fetch runs, so a slow address does not block other callers. Both
 * stores are bounded, memory by use order and disk by file time.
 */
#include "watcher/logo_cache.hpp"

#include <algorithm>
#include <condition_variable>
#include <tuple>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "core/json_guard.hpp"
#include "core/platform.hpp"
#include "render/image.hpp"

namespace mb {

namespace {

using Clock = std::chrono::steady_clock;

struct Kept {
    GrayImage img;
    std::string etag, last_modified;
};

// One line of JSON (the address, its validators, the size), then the pixels, a byte each. Written
// whole or not at all; a logo that cannot be kept on disk is still kept in memory.
void save(const std::filesystem::path& file, const std::string& address, const Kept& k) {
    if (file.empty()) return;
    // The JSON writer escapes line breaks inside strings, so the first newline in the file always
    // ends the header, whatever the pixels after it contain.
    const Json head = {{"address", address}, {"etag", k.etag}, {"last_modified", k.last_modified},
                       {"width", k.img.width}, {"height", k.img.height}};
    std::string bytes = head.dump() + '\n';
    bytes.append(k.img.pixels.begin(), k.img.pixels.end());
    try {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        keep_private(file.parent_path());
        replace_file_atomically(file, bytes);
    } catch (const std::exception&) {
    }
}

// A damaged or foreign file is no logo: it is fetched again and the file replaced.
std::optional<Kept> load(const std::filesystem::path& file, const std::string& address) {
    if (file.empty()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto nl = bytes.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    try {
        const Json head = parse_json_checked(bytes.substr(0, nl));
        // The file name is only a hash of the address, so the full address is compared as well:
        // two addresses with one hash must not print each other's logo.
        if (!head.is_object() || head.value("address", Json()) != Json(address)) return std::nullopt;
        const Json w = head.value("width", Json()), h = head.value("height", Json());
        if (!w.is_number_integer() || !h.is_number_integer()) return std::nullopt;
        const long long width = w.get<long long>(), height = h.get<long long>();
        // The bounds come before the multiplication below: 4096 × 4096 is 16,777,216, so the
        // product cannot overflow.
        if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return std::nullopt;
        // The copy below trusts this length. A 200 × 100 logo needs exactly 20,000 bytes after the
        // newline; a file cut short or with extra bytes is refused.
        if (bytes.size() - nl - 1 != static_cast<std::size_t>(width * height)) return std::nullopt;
        Kept k;
        k.img = GrayImage(static_cast<int>(width), static_cast<int>(height));
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(nl + 1), bytes.end(), k.img.pixels.begin());
        const Json etag = head.value("etag", Json()), lm = head.value("last_modified", Json());
        if (etag.is_string()) k.etag = etag.get<std::string>();
        if (lm.is_string()) k.last_modified = lm.get<std::string>();
        return k;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Sends the validators of the held logo, so an unchanged address can answer 304 without a body and
// the held copy is returned as it is. With nothing held they are empty, and a 304 then counts as a
// failure like any other status but 200.
Kept fetch(const std::string& address, const FetchLimits& limits, const Kept* held) {
    const HttpAnswer a =
        http_get_answer(address, limits, held ? held->etag : std::string(), held ? held->last_modified : std::string());
    if (a.status == 304 && held) return *held;
    if (a.status != 200) throw std::runtime_error("the address answered HTTP " + std::to_string(a.status));
    return Kept{prepare_logo(a.body), a.etag, a.last_modified};
}

// Logo addresses may change with every bill (signed storage links carry a fresh token): what is kept is
// bounded, the least recently used going first.
constexpr std::size_t MAX_IN_MEMORY = 8;
constexpr std::size_t MAX_FILES = 32;
constexpr std::uintmax_t MAX_DISK_BYTES = 20u << 20;

// Past the bounds, the files used longest ago go (a file's time is when it was last written or read);
// those of the logos held in memory, in use now, stay.
void prune(const std::filesystem::path& dir, const std::set<std::filesystem::path>& in_use) {
    if (dir.empty()) return;
    std::error_code ec;
    std::vector<std::tuple<std::filesystem::file_time_type, std::uintmax_t, std::filesystem::path>> files;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() != ".logo" || in_use.count(e.path())) continue;
        std::error_code e1, e2;
        const auto t = e.last_write_time(e1);
        const auto n = e.file_size(e2);
        if (!e1 && !e2) files.emplace_back(t, n, e.path());
    }
    // The tuples compare by time first, so the file used longest ago comes to the front.
    std::sort(files.begin(), files.end());
    std::uintmax_t total = 0;
    for (const auto& f : files) total += std::get<1>(f);
    const std::size_t room = MAX_FILES > in_use.size() ? MAX_FILES - in_use.size() : 0;
    // With 30 files and room for 24, the loop removes six and stops at i = 6, unless the bytes
    // left are still over the limit.
    for (std::size_t i = 0; i < files.size() && (files.size() - i > room || total > MAX_DISK_BYTES); ++i) {
        std::filesystem::remove(std::get<2>(files[i]), ec);
        total -= std::get<1>(files[i]);
    }
}

}  // namespace

// Owned jointly by the cache object and its running checks, so a check that outlives the cache
// still has a valid mutex and map.
struct LogoCache::State {
    Options options;
    std::mutex mu;
    std::condition_variable idle;
    struct Entry {
        Kept kept;
        Clock::time_point checked;
        // The value of `uses` at the last request. A counter gives a strict order, where two clock
        // readings could be equal.
        std::uint64_t used = 0;
        bool checking = false;
        bool warned = false;
    };
    std::map<std::string, Entry> entries;
    std::uint64_t uses = 0;

    // Drops the entries used longest ago past the bound; one being checked stays until its check ends.
    void trim() {
        // When all entries are being checked there is nothing to drop, and the map stays over the
        // bound until a check ends and trims again.
        while (entries.size() > MAX_IN_MEMORY) {
            auto oldest = entries.end();
            for (auto it = entries.begin(); it != entries.end(); ++it)
                if (!it->second.checking && (oldest == entries.end() || it->second.used < oldest->second.used))
                    oldest = it;
            if (oldest == entries.end()) return;
            entries.erase(oldest);
        }
    }
    std::vector<std::string> warnings;
    int running = 0;

    std::filesystem::path file(const std::string& address) const {
        return options.dir.empty() ? std::filesystem::path() : file_for(options.dir, address);
    }
};

LogoCache::LogoCache(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

// A check still running holds the state, not this object: it ends on its own, within the fetch limit.
LogoCache::~LogoCache() = default;

std::filesystem::path LogoCache::file_for(const std::filesystem::path& dir, const std::string& address) {
    // The address names no path: its hash does (FNV-1a).
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : address) h = (h ^ c) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "%016llx.logo", static_cast<unsigned long long>(h));
    return dir / name;
}

// A logo that has to be fetched is fetched on the caller's thread, and a failure there throws
// before anything is stored, so the next call tries again.
GrayImage LogoCache::get(const std::string& address) {
    const auto s = state_;
    std::unique_lock lk(s->mu);
    auto it = s->entries.find(address);
    if (it == s->entries.end()) {
        if (auto kept = load(s->file(address), address)) {
            // Kept from an earlier run: printed with at once, and asked about right away.
            std::error_code ec;
            // Renewing the file time marks the logo as recently used, which is the order pruning
            // goes by.
            std::filesystem::last_write_time(s->file(address), std::filesystem::file_time_type::clock::now(), ec);
            State::Entry entry;
            entry.kept = std::move(*kept);
            // Dated back by the whole interval, so the test further down finds the check due at
            // once: with 10 minutes, the age is already at least 10 minutes.
            entry.checked = Clock::now() - s->options.revalidate_after;
            it = s->entries.emplace(address, std::move(entry)).first;
        }
    }
    if (it == s->entries.end()) {
        lk.unlock();
        Kept fresh = fetch(address, s->options.limits, nullptr);
        save(s->file(address), address, fresh);
        lk.lock();
        // Looked up anew, because other threads may have changed the map while the lock was
        // released.
        auto& e = s->entries[address];
        e.kept = std::move(fresh);
        e.checked = Clock::now();
        e.used = ++s->uses;
        // Copied before trimming, which may erase this very entry when the others are all being
        // checked.
        GrayImage img = e.kept.img;
        s->trim();
        if (!s->options.dir.empty()) {
            std::set<std::filesystem::path> in_use;
            for (const auto& [a, entry] : s->entries) in_use.insert(s->file(a));
            prune(s->options.dir, in_use);
        }
        return img;
    }
    State::Entry& e = it->second;
    e.used = ++s->uses;
    if (!e.checking && Clock::now() - e.checked >= s->options.revalidate_after) {
        // Set under the lock before the thread starts, so an address has one background check at a
        // time, and trimming leaves the entry alone meanwhile.
        e.checking = true;
        ++s->running;
        std::thread([s, address, held = e.kept] {
            std::optional<Kept> fresh;
            std::string failure;
            try {
                fresh = fetch(address, s->options.limits, &held);
                // An unchanged logo is not written to disk again.
                if (fresh->etag != held.etag || fresh->last_modified != held.last_modified ||
                    fresh->img.pixels != held.img.pixels)
                    save(s->file(address), address, *fresh);
            } catch (const std::exception& ex) {
                failure = ex.what();
            }
            std::lock_guard done(s->mu);
            // Counted down before the early return below, so a waiter is released whether or not
            // the entry is still there.
            --s->running;
            s->idle.notify_all();
            auto found = s->entries.find(address);
            if (found == s->entries.end()) return;
            auto& entry = found->second;
            if (fresh) {
                entry.kept = std::move(*fresh);
                entry.warned = false;
            } else if (!entry.warned) {
                entry.warned = true;
                s->warnings.push_back("⚠ The logo could not be checked for changes (" + failure +
                                      "); receipts print with the one kept.");
            }
            // A failed check also restarts the interval, so a dead address is not asked again at
            // every bill.
            entry.checked = Clock::now();
            entry.checking = false;
            s->trim();
        }).detach();
    }
    GrayImage img = e.kept.img;
    s->trim();
    return img;
}

std::size_t LogoCache::held() const {
    std::lock_guard lk(state_->mu);
    return state_->entries.size();
}

std::vector<std::string> LogoCache::take_warnings() {
    std::lock_guard lk(state_->mu);
    // Hands over the list and leaves an empty one, so a warning is taken once.
    return std::exchange(state_->warnings, {});
}

bool LogoCache::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(state_->mu);
    return state_->idle.wait_for(lk, limit, [&] { return state_->running == 0; });
}

}  // namespace mb
