#pragma once
// A worker that a test connects by hand, so it can hand orders to the dispatcher without the loop.
#include <memory>

#include "core/loose.hpp"
#include "watcher/printer_worker.hpp"

namespace mbtest {

template <class Derived>
class ConnectedWorker : public mb::PrinterWorker {
public:
    static std::shared_ptr<Derived> make(std::shared_ptr<mb::Settings> cfg, std::shared_ptr<mb::LogQueue> q,
                                         std::vector<mb::DiscoveredPrinter> printers, mb::WorkerOptions opt = {}) {
        return std::shared_ptr<Derived>(new Derived(cfg, q, printers, opt));
    }

    // What the loop does before its first poll.
    void connect() {
        const mb::AgentSettings s = cfg_->typed();
        sb_ = std::make_unique<mb::BackendClient>(s.supabase_url, s.supabase_anon_key, options_.timeouts);
        target_ = _resolve_target(*sb_);
    }
    bool handed_back() const { return last_outcome().kind == mb::BillOutcome::handed_back; }

protected:
    using mb::PrinterWorker::PrinterWorker;
};

}  // namespace mbtest
