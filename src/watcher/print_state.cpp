/*
 * Reads and writes a small JSON record of handled bills: the newest bill time, in microseconds,
 * and a bounded list of order ids with their stamps. Loading gives a whole record or nothing, and
 * saving replaces the file in one step. In between, `record` adds to the list and `handled`
 * searches it. Stamps stay JSON values, so they compare by type as well as content.
 */
#include "watcher/print_state.hpp"

#include <fstream>
#include <system_error>

#include "core/json_guard.hpp"
#include "core/platform.hpp"

namespace mb {

std::filesystem::path default_state_path() {
    return beside_settings("_state.json");
}

std::optional<PrintState> PrintState::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    PrintState s;
    try {
        const Json j = parse_json_checked(text);
        if (!j.is_object()) return std::nullopt;
        // A missing or non-integer value leaves the newest bill unset; the orders are still read.
        if (auto it = j.find("newest_bill_us"); it != j.end() && it->is_number_integer())
            s.newest_ = UtcTime(std::chrono::microseconds(it->get<std::int64_t>()));
        if (auto it = j.find("orders"); it != j.end() && it->is_array())
            for (const Json& o : *it)
                if (o.is_object() && o.contains("id") && o["id"].is_string() && o.contains("bill_printed_at"))
                    s.orders_.emplace_back(o["id"].get<std::string>(), o["bill_printed_at"]);
    } catch (const std::exception&) {
        // Drops what was read so far too, so a caller never gets half a record.
        return std::nullopt;
    }
    while (s.orders_.size() > KEEP) s.orders_.pop_front();
    return s;
}

void PrintState::save(const std::filesystem::path& path) const {
    Json j = Json::object();
    j["newest_bill_us"] = newest_ ? Json(newest_->time_since_epoch().count()) : Json();
    Json orders = Json::array();
    for (const auto& [id, stamp] : orders_) orders.push_back(Json{{"id", id}, {"bill_printed_at", stamp}});
    j["orders"] = std::move(orders);

    // Written beside, then renamed over: a power cut leaves the old file or the new one, never half.
    const std::filesystem::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << j.dump();
        out.flush();
        // Checked after the flush, because a full disk may only show once the buffer is written
        // out. The old file is still untouched at this point.
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot replace " + path.string());
    }
}

bool PrintState::handled(const std::string& id, const Json& stamp) const {
    for (const auto& [i, s] : orders_)
        if (i == id && s == stamp) return true;
    return false;
}

// The same order with a new stamp is a new entry, while a repeated pair is not added or moved. The
// 501st entry pushes out the oldest, and an earlier `at` never moves the newest time back.
void PrintState::record(const std::string& id, const Json& stamp, std::optional<UtcTime> at) {
    if (!handled(id, stamp)) orders_.emplace_back(id, stamp);
    while (orders_.size() > KEEP) orders_.pop_front();
    if (at && (!newest_ || *at > *newest_)) newest_ = at;
}

}  // namespace mb
