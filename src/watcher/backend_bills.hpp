#pragma once
// The target's bills as the watcher reads them from the backend: the queries of the poll, the paging
// after a stamp, one bill, and the backend's clock as its answers tell.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_client.hpp"
#include "watcher/bill_watch.hpp"

namespace mb {

// What a watcher listens for: one storefront or one vendor.
struct Target {
    std::string kind;  // "storefront" or "vendor"
    std::string target_id;
    std::optional<std::string> storefront_id;
    std::string vendor_id;
    std::string label;
};

// The target's billed orders: every query of the watcher starts here.
TableQuery target_orders(BackendClient& sb, const Target& target);
// The poll: the newest bills first; bills that share a stamp in the order of their ids.
TableQuery poll_query(BackendClient& sb, const Target& target, int rows = 20);

// The backend's clock less this computer's, as its latest answer tells: none within a couple of seconds,
// the blur of a Date header that counts whole seconds.
std::chrono::milliseconds backend_skew(const BackendClient& sb);

class BackendBills : public BillSource {
public:
    // `clock`: this computer's, read for the present (nullptr: the system's).
    BackendBills(BackendClient& sb, const Target& target, const OwnerClock* clock = nullptr)
        : sb_(sb), target_(target), clock_(clock) {}
    std::vector<Json> newest(int n) override;
    std::vector<Json> after(const std::string& stamp, const std::string& id, int n) override;
    std::vector<Json> bill(const std::string& order_id) override;
    UtcTime present() override;

private:
    BackendClient& sb_;
    const Target& target_;
    const OwnerClock* clock_;
};

}  // namespace mb
