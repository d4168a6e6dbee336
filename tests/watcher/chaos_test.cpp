// The real program (--headless) against the test backend and two loopback printers while bills are settled
// in bursts, the process is killed (SIGKILL) at random moments and started again, the backend fails for a
// while now and then, the receipt and kitchen printer goes down (refusing connections) and comes back (once
// for longer than the agent waits for a printer to wake, so printouts fail and are tried again) or resets
// the connections it takes, and the bar prints through a CUPS queue whose scheduler is killed and started
// again. In the end every printout of every bill reached a printer at least once, and any second copy of a
// printout carries a mark. The seed is printed so a failure can be replayed: MB_CHAOS_SEED=N.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "agent_process.hpp"
#include "core/settings.hpp"
#include "cups_server.hpp"
#include "watcher/journal.hpp"
#include "escpos_decoder.hpp"
#include "paper_read.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using mb::Json;

using mbtest::read_printout;

TEST(Chaos, KillsRestartsAndBackendFaultsLoseNoPrintoutAndDoubleNoneUnmarked) {
    unsigned seed = std::random_device{}();
    if (const char* s = std::getenv("MB_CHAOS_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::cout << "chaos seed: " << seed << " (replay with MB_CHAOS_SEED=" << seed << ")" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    mbtest::TempDir home;
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    mbtest::JobListener printer, bar;
    mbtest::CupsServer cups;
    cups.add_queue("Bar_58", bar.uri());
    {
        auto s = mbtest::restaurant_settings(server);
        mbtest::print_to_loopback(*s, printer.port());
        s->set("category_printer_map", Json{{"M1", "tcp:kitchen"}, {"M2", "cups:Bar_58"}, {"M3", "tcp:kitchen"}});
        s->set("spool_timeout_seconds", 3);
        mb::save_config(*s, home / ".mealbrook_printer.json");
    }
    const std::vector<std::string> env = {"CUPS_SERVER=" + cups.socket_path()};
    auto started = [&] {
        return std::make_unique<mbtest::Agent>(home.path().string(), std::vector<std::string>{"--headless"}, env);
    };

    auto agent = started();
    ASSERT_TRUE(agent->wait_for("🔄 Polling every 1s for new bills…")) << agent->output;

    int settled = 0, kills = 0, faults = 0, downs = 0, resets = 0, cups_restarts = 0;
    const auto began = std::chrono::steady_clock::now();
    const auto end = began + 60s;
    // The long outage: past the 20 s a printer is given to wake.
    const auto outage = began + std::chrono::seconds(between(3, 10));
    const auto outage_end = outage + std::chrono::seconds(between(22, 30));
    // The end of a short outage under way; none while it is the epoch.
    std::chrono::steady_clock::time_point short_down_until{};
    const auto no_outage = std::chrono::steady_clock::time_point{};
    while (std::chrono::steady_clock::now() < end && settled < 200) {
        const auto now = std::chrono::steady_clock::now();
        const bool in_outage = now >= outage && now < outage_end;
        if (!in_outage && short_down_until == no_outage && chance(0.1)) {
            ++downs;
            short_down_until = now + std::chrono::milliseconds(between(500, 5000));
        }
        if (short_down_until != no_outage && now >= short_down_until) short_down_until = no_outage;
        printer.set_down(in_outage || short_down_until != no_outage);
        // Now and then the printer takes connections and resets them; the bar's scheduler dies and comes back.
        const bool resetting = !in_outage && chance(0.08);
        resets += resetting;
        printer.set_resetting(resetting);
        if (chance(0.06)) {
            ++cups_restarts;
            cups.kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(between(100, 1500)));
            cups.start();
        }
        for (int n = between(1, 8); n > 0 && settled < 200; --n) {
            const std::string id = "K" + std::to_string(++settled);
            auto bill = mbtest::restaurant_big_order(id, mbtest::iso_utc(), 6);
            for (auto& item : bill.items) server.insert("order_items", item);
            server.insert("orders", bill.order);
        }
        if (chance(0.15)) {
            ++faults;
            server.fail_table(chance(0.5) ? "order_items" : "orders", chance(0.5) ? 503 : 500, "chaos");
            std::this_thread::sleep_for(std::chrono::milliseconds(between(200, 1500)));
            server.clear_failures();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(between(50, 1200)));
        agent->drain();
        if (chance(0.25)) {
            ++kills;
            agent->signal(SIGKILL);
            agent->wait_exit();
            agent = started();
            ASSERT_TRUE(agent->wait_for("🔄 Polling every 1s for new bills…")) << agent->output;
        }
    }
    printer.set_resetting(false);
    // The long outage lasts its whole time even when the bills were all settled before its end.
    printer.set_down(true);
    while (std::chrono::steady_clock::now() < outage_end) {
        std::this_thread::sleep_for(200ms);
        agent->drain();
    }
    printer.set_down(false);
    std::cout << "chaos: " << settled << " bills, " << kills << " kills, " << faults << " backend faults, " << downs + 1
              << " printer outages, " << resets << " times resetting, " << cups_restarts << " print scheduler restarts"
              << std::endl;

    // Every printout of every bill, at least once: the receipt and both tickets.
    const std::size_t want = static_cast<std::size_t>(settled) * 3;
    std::map<std::pair<std::string, std::string>, std::vector<bool>> copies;  // (order, what) -> marked, in order
    // A bill that met several faults waits up to 2 min for its next try; a printout up to 1 min.
    for (auto until = std::chrono::steady_clock::now() + 150s; std::chrono::steady_clock::now() < until;) {
        agent->drain();
        copies.clear();
        for (auto* source : {&printer, &bar})
            for (const auto& job : source->jobs())
                if (auto p = read_printout(job)) copies[{p->order, p->what}].push_back(p->marked);
        if (copies.size() >= want) break;
        std::this_thread::sleep_for(200ms);
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(), 0);

    std::size_t seconds = 0;
    for (const auto& [key, marks] : copies) seconds += marks.size() - 1;
    std::size_t late = 0;
    {
        std::istringstream log(mbtest::read_file(home / ".mealbrook_printer.log"));
        for (std::string line; std::getline(log, line);) late += line.find("✅ ") != std::string::npos && line.find(" late") != std::string::npos;
    }
    std::cout << "chaos: " << copies.size() << " printouts reached the printer, " << seconds << " of them more than once, "
              << late << " printed late after failing" << std::endl;
    std::string first_lost;
    for (int i = 1; i <= settled; ++i)
        for (const char* what : {"receipt", "kitchen", "bar"}) {
            const auto it = copies.find({"K" + std::to_string(i), what});
            if (it == copies.end()) {
                ADD_FAILURE() << "K" << i << ": its " << what << " never reached the printer";
                if (first_lost.empty()) first_lost = "K" + std::to_string(i);
                continue;
            }
            const auto unmarked = std::count(it->second.begin(), it->second.end(), false);
            EXPECT_LE(unmarked, 1) << "K" << i << ": its " << what << " printed " << unmarked << " times unmarked";
            if (unmarked > 1 && first_lost.empty()) first_lost = "K" + std::to_string(i);
        }
    if (!first_lost.empty()) {
        // The first bill lost (or doubled): its printouts that did arrive, with what stood at their top,
        // and what the agents wrote about it.
        std::vector<std::string> all_jobs = printer.jobs(), bar_jobs = bar.jobs();
        all_jobs.insert(all_jobs.end(), bar_jobs.begin(), bar_jobs.end());
        for (const auto& job : all_jobs)
            if (auto p = read_printout(job); p && p->order == first_lost) {
                std::cerr << "  read as " << p->what << (p->marked ? " (marked)" : "") << ":";
                int n = 0;
                for (const auto& l : mbtest::printed_lines(mbtest::decode_escpos(job)))
                    if (n++ < 6) std::cerr << " [" << l.text << "]";
                std::cerr << "\n";
            }
        // Every line from its first mention to 60 lines after its last, without the order's details.
        std::vector<std::string> all;
        std::istringstream log(mbtest::read_file(home / ".mealbrook_printer.log"));
        for (std::string line; std::getline(log, line);) all.push_back(line);
        std::size_t first = all.size(), last = 0;
        const std::regex named("#" + first_lost + "\\b");
        for (std::size_t i = 0; i < all.size(); ++i)
            if (std::regex_search(all[i], named)) {
                first = std::min(first, i);
                last = i;
            }
        for (std::size_t i = first; i < all.size() && i <= last + 60; ++i)
            if (all[i].find("│") == std::string::npos && all[i].find("├") == std::string::npos &&
                all[i].find("   • ") == std::string::npos && all[i].find("Unmapped") == std::string::npos)
                std::cerr << "  | " << all[i] << "\n";
        // What the journal holds of it.
        try {
            for (const auto& p : mb::Journal::attach(home / ".mealbrook_printer.db")->printouts_of(first_lost))
                std::cerr << "  row " << p.id << " " << p.slot << " on " << p.printer_key << ": state "
                          << static_cast<int>(p.state) << ", " << p.attempts << " tries, claimant '" << p.claimant
                          << "', next try " << (p.next_try ? mb::iso8601_utc(*p.next_try) : "none") << ", settled by "
                          << p.settled_by << ", copy of " << p.copy_of << ", mark '" << p.mark << "', error '"
                          << p.last_error << "'\n";
        } catch (const std::exception& e) {
            std::cerr << "  journal: " << e.what() << "\n";
        }
        // And what the last agent said of its printers, at the end.
        std::cerr << "  ---- the last lines about printers\n";
        std::size_t shown = 0;
        for (auto it = all.rbegin(); it != all.rend() && shown < 40; ++it)
            if (it->find("❌") != std::string::npos || it->find("⚠") != std::string::npos ||
                it->find("✅") != std::string::npos || it->find("Stopped") != std::string::npos ||
                it->find("Listening") != std::string::npos) {
                std::cerr << "  | " << *it << "\n";
                ++shown;
            }
    }
}

}  // namespace
