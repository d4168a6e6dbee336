#pragma once
// The vendor's logo, prepared (decoded, scaled) once and kept: in memory, and on disk with the
// validators its address gave (ETag, Last-Modified). A bill prints with the kept logo at once; whether
// the address holds a new one is asked in the background, at most once per `revalidate_after`, and a
// changed logo is used from the next bill on.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/http_fetch.hpp"
#include "render/gray_image.hpp"

namespace mb {

class LogoCache {
public:
    struct Options {
        std::filesystem::path dir;  // where prepared logos are kept across restarts; empty: memory only
        std::chrono::milliseconds revalidate_after{std::chrono::minutes(10)};
        FetchLimits limits{};
    };
    explicit LogoCache(Options options);
    ~LogoCache();
    LogoCache(const LogoCache&) = delete;
    LogoCache& operator=(const LogoCache&) = delete;

    // The prepared logo of the address: a kept one at once, else fetched now. Throws with the reason
    // when none is kept and none can be had.
    GrayImage get(const std::string& address);
    // Warnings of background checks not yet written (a failing address is warned of once, until it
    // answers again). For the watcher's own thread to write between orders.
    std::vector<std::string> take_warnings();
    // How many prepared logos are held in memory (at most 8; 32 files or 20 MB on disk).
    std::size_t held() const;
    // Waits until no background check runs (tests); false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);

    // The file that keeps the address's logo.
    static std::filesystem::path file_for(const std::filesystem::path& dir, const std::string& address);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mb
