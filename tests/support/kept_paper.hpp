#pragma once
// The virtual printer with what came out of it kept, for tests that judge the paper.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "server.hpp"

namespace mbtest {

class KeptPaper {
public:
    KeptPaper()
        : printer([this](std::string job) {
              std::lock_guard lk(mu_);
              sheets_.push_back(std::move(job));
          }) {}
    // Each job it printed (a part of one when its paper ran out), in order.
    std::vector<std::string> sheets() const {
        std::lock_guard lk(mu_);
        return sheets_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> sheets_;

public:
    vp::Server printer;  // made last, stopped first: nothing is handed to a kept list already gone
};

}  // namespace mbtest
