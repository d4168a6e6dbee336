/*
 * Builds the watcher's bill queries on one shared filter and estimates the backend's present time;
 * the client and target are held by reference and must outlive BackendBills.
 */
#include "watcher/backend_bills.hpp"

namespace mb {

TableQuery target_orders(BackendClient& sb, const Target& target) {
    auto q = sb.table("orders").select("*").not_null("bill_printed_at");
    if (target.kind == "storefront")
        q.eq("storefront_id", target.storefront_id.value_or(""));
    else
        q.eq("vendor_id", target.vendor_id);
    return q;
}

TableQuery poll_query(BackendClient& sb, const Target& target, int rows) {
    auto q = target_orders(sb, target);
    q.order("bill_printed_at", true).order("id", true).limit(rows);
    return q;
}

std::vector<Json> BackendBills::newest(int n) { return poll_query(sb_, target_, n).execute(); }

std::vector<Json> BackendBills::after(const std::string& stamp, const std::string& id, int n) {
    auto q = target_orders(sb_, target_);
    // An empty stamp starts at the oldest bill. Both orders below ascend, so the last row of one
    // page is the starting point of the next.
    if (!stamp.empty()) q.after("bill_printed_at", stamp, "id", id);
    q.order("bill_printed_at").order("id").limit(n);
    return q.execute();
}

std::vector<Json> BackendBills::bill(const std::string& order_id) {
    return target_orders(sb_, target_).eq("id", order_id).limit(1).execute();
}

std::chrono::milliseconds backend_skew(const BackendClient& sb) {
    const auto skew = sb.clock_offset().value_or(std::chrono::milliseconds(0));
    // An offset of 1.9 s counts as zero, while one of exactly 2 s is kept whole.
    if (skew < std::chrono::seconds(2) && skew > -std::chrono::seconds(2)) return std::chrono::milliseconds(0);
    return skew;
}

// Before any offset is known, this is simply the local clock's time.
UtcTime BackendBills::present() {
    const UtcTime now = clock_ ? clock_->wall() : utc_now();
    return now + std::chrono::duration_cast<std::chrono::microseconds>(backend_skew(sb_));
}

}  // namespace mb
