// Two tills with the standby set up, as the real program (--headless, one settings file each) against the
// test backend, whose print lease and claims live in a real PostgreSQL, and one loopback printer both
// reach. Each till reaches the backend through a relay of its own. Bills are settled in bursts while the
// till that prints is killed (SIGKILL) and started again, stopped (SIGSTOP) past its lease and let go on
// (SIGCONT), or cut off from the backend past its lease while it still reaches the printer. In the end
// every printout of every bill reached the printer at least once, no printout came out twice without a
// mark, and each takeover came within the lease's term and a poll or two.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <regex>

#include "agent_process.hpp"
#include "core/settings.hpp"
#include "escpos_decoder.hpp"
#include "paper_read.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgres_server.hpp"
#include "postgrest_database.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "tcp_relay.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using mb::Json;

using mbtest::read_printout;

TEST(StandbyChaos, KillsAndPausesOfTheTillThatPrintsLoseNoPrintoutAndDoubleNoneUnmarked) {
    unsigned seed = std::random_device{}();
    if (const char* s = std::getenv("MB_CHAOS_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::cout << "standby chaos seed: " << seed << " (replay with MB_CHAOS_SEED=" << seed << ")" << std::endl;
    std::mt19937 rng(seed);
    auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    mbtest::PostgresServer db;
    ASSERT_EQ(mbtest::set_up_standby(db.conninfo(), MB_STANDBY_SQL), "");
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    server.pass_to({"print_claims", "print_leases"}, mbtest::postgrest_database(db.conninfo()));
    mbtest::JobListener printer;
    mbtest::TempDir homes[2];
    std::unique_ptr<mbtest::TcpRelay> relays[2];
    for (int i = 0; i < 2; ++i) {
        relays[i] = std::make_unique<mbtest::TcpRelay>(server.port());
        auto s = mbtest::restaurant_settings(server);
        s->set("supabase_url", "http://127.0.0.1:" + std::to_string(relays[i]->port()));
        mbtest::print_to_loopback(*s, printer.port());
        s->set("standby", true);
        mb::save_config(*s, homes[i] / ".mealbrook_printer.json");
    }
    auto started = [&](int i) {
        return std::make_unique<mbtest::Agent>(homes[i].path().string(), std::vector<std::string>{"--headless"});
    };
    std::unique_ptr<mbtest::Agent> tills[2] = {started(0), nullptr};
    ASSERT_TRUE(tills[0]->wait_for("🔄 Polling every 1s for new bills…")) << tills[0]->output;
    tills[1] = started(1);
    ASSERT_TRUE(tills[1]->wait_for("; this one stands by.")) << tills[1]->output;
    int printing = 0;  // which till holds the lease
    // How often a till said `text`, and a wait until it says it once more than `before`.
    auto said = [&](int till, const std::string& text) {
        std::size_t n = 0;
        for (auto at = tills[till]->output.find(text); at != std::string::npos; at = tills[till]->output.find(text, at + 1)) ++n;
        return n;
    };
    auto says_again = [&](int till, const std::string& text, std::size_t before, std::chrono::milliseconds limit) {
        for (const auto end = std::chrono::steady_clock::now() + limit; said(till, text) <= before;) {
            if (std::chrono::steady_clock::now() > end) return false;
            tills[till]->drain();
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    const std::string stands_by = "; this one stands by.", lease_lost = "could not renew its print lease in time";

    int settled = 0;
    auto burst = [&] {
        for (int n = between(2, 8); n > 0; --n) {
            const std::string id = "T" + std::to_string(++settled);
            auto bill = mbtest::restaurant_big_order(id, mbtest::iso_utc(), 4);
            for (auto& item : bill.items) server.insert("order_items", item);
            server.insert("orders", bill.order);
        }
    };
    // The other till takes over: within the lease's term (10 s), the standby's next try and a poll.
    const std::string took_line = "no longer holds the print lease; this one prints";
    auto times = [&](int till) { return said(till, took_line); };
    auto takes_over = [&](int till, const char* fault) {
        const std::size_t before = times(till);
        const auto from = std::chrono::steady_clock::now();
        auto next_burst = from;
        while (times(till) == before && std::chrono::steady_clock::now() - from < 20s) {
            if (std::chrono::steady_clock::now() >= next_burst) {
                burst();
                next_burst = std::chrono::steady_clock::now() + std::chrono::milliseconds(between(300, 1200));
            }
            std::this_thread::sleep_for(50ms);
            tills[till]->drain();
        }
        const auto took = std::chrono::steady_clock::now() - from;
        EXPECT_GT(times(till), before) << fault << ": no takeover\n" << tills[till]->output;
        EXPECT_LT(took, 15s) << fault;
        std::cout << "standby chaos: " << fault << ", taken over in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    };
    for (int round = 0; round < 2; ++round) {
        burst();
        std::this_thread::sleep_for(std::chrono::milliseconds(between(500, 1500)));
        // Killed: its lease runs out; the other takes over; it comes back and stands by.
        const int other = 1 - printing;
        tills[printing]->signal(SIGKILL);
        tills[printing]->wait_exit();
        takes_over(other, "SIGKILL");
        tills[printing] = started(printing);
        ASSERT_TRUE(tills[printing]->wait_for("; this one stands by.")) << tills[printing]->output;
        printing = other;
        burst();
        // Paused past its lease, then let go on: it must print nothing more, and stands by.
        const int paused = printing;
        std::size_t lost = said(paused, lease_lost), waits = said(paused, stands_by);
        tills[paused]->signal(SIGSTOP);
        takes_over(1 - paused, "SIGSTOP");
        tills[paused]->signal(SIGCONT);
        EXPECT_TRUE(says_again(paused, lease_lost, lost, 20s)) << tills[paused]->output;
        printing = 1 - paused;
        // The paused one starts its run again and stands by for the other.
        ASSERT_TRUE(says_again(paused, stands_by, waits, 20s)) << tills[paused]->output;
        burst();
        // Cut off from the backend past its lease, the printer still in reach: it must print nothing more
        // once the other may hold the lease, and stands by when the backend is back.
        const int cut = printing;
        lost = said(cut, lease_lost);
        waits = said(cut, stands_by);
        relays[cut]->cut(true);
        takes_over(1 - cut, "cut off");
        EXPECT_TRUE(says_again(cut, lease_lost, lost, 5s)) << "it went on as the lease's holder\n" << tills[cut]->output;
        std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 3000)));
        relays[cut]->cut(false);
        printing = 1 - cut;
        ASSERT_TRUE(says_again(cut, stands_by, waits, 30s)) << tills[cut]->output;
    }
    burst();

    const std::size_t want = static_cast<std::size_t>(settled) * 3;
    std::map<std::pair<std::string, std::string>, std::vector<bool>> copies;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        for (auto& t : tills) t->drain();
        copies.clear();
        for (const auto& job : printer.jobs())
            if (auto p = read_printout(job)) copies[{p->order, p->what}].push_back(p->marked);
        if (copies.size() >= want) break;
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(2s);  // a second copy would have come by now
    copies.clear();
    for (const auto& job : printer.jobs())
        if (auto p = read_printout(job)) copies[{p->order, p->what}].push_back(p->marked);
    std::cout << "standby chaos: " << copies.size() << " of " << want << " printouts on paper at the end" << std::endl;
    for (auto& t : tills) {
        t->signal(SIGTERM);
        const auto status = t->exit_within(30s);
        EXPECT_EQ(status, 0) << t->output;
        if (!status) t->signal(SIGKILL);
    }
    std::size_t again = 0;
    for (const auto& [key, marks] : copies) again += marks.size() - 1;
    std::cout << "standby chaos: " << settled << " bills, " << copies.size() << " printouts on paper, " << again
              << " of them more than once" << std::endl;
    for (int i = 1; i <= settled; ++i)
        for (const char* what : {"receipt", "kitchen", "bar"}) {
            const auto it = copies.find({"T" + std::to_string(i), what});
            if (it == copies.end()) {
                ADD_FAILURE() << "T" << i << ": its " << what << " never reached the printer";
                continue;
            }
            // The first copy may be plain; every one after it carries a mark.
            for (std::size_t k = 1; k < it->second.size(); ++k)
                EXPECT_TRUE(it->second[k]) << "T" << i << ": its " << what << " came out again unmarked";
        }
}

}  // namespace
