// The agent as a service runs it: the real program with --headless, its own home folder, signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "agent_process.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "paper_read.hpp"
#include "render/receipt.hpp"
#include "core/settings.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"
#include "core/platform.hpp"
#include "watcher/journal.hpp"
#include "watcher/presence.hpp"

namespace {

using namespace std::chrono_literals;
using mbtest::Agent;

class Headless : public ::testing::Test {
protected:
    mbtest::TempDir home;
    mbtest::PostgrestServer server;
    void SetUp() override { server.load(mbtest::restaurant_tables()); }
    void seed(const std::string& id) {
        mb::Settings s;
        s.set("supabase_url", server.url());
        s.set("supabase_anon_key", server.apikey());
        s.set("storefront_id", id);
        s.set("poll_seconds", 1);
        mb::save_config(s, home / ".mealbrook_printer.json");
    }
};

TEST_F(Headless, ListensUntilASignalStopsItCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        seed("SF1");
        Agent agent(home.path().string(), {"--headless"});
        ASSERT_TRUE(agent.wait_for("🔄 Polling every 1s for new bills…")) << agent.output;
        EXPECT_NE(agent.output.find("✅ Connected to Mealbrook backend."), std::string::npos);
        EXPECT_NE(agent.output.find("🔄 Discovered "), std::string::npos);
        agent.signal(sig);
        EXPECT_TRUE(agent.wait_for("⏹  Stopped.")) << agent.output;
        EXPECT_EQ(agent.wait_exit(), 0);
        const std::string file = mbtest::read_file(home / ".mealbrook_printer.log");
        EXPECT_NE(file.find("⏹  Stopped."), std::string::npos);
    }
}

// Not configured: a status of its own, which a service manager is told not to restart on.
TEST_F(Headless, AMissingAgentIdEndsWithTheNotConfiguredStatus) {
    seed("  ");
    Agent agent(home.path().string(), {"--headless"});
    EXPECT_TRUE(agent.wait_for("❌ Missing Printer Agent ID.")) << agent.output;
    EXPECT_EQ(agent.wait_exit(), 3);
}

// Settings that cannot work end with the not-configured status (a service manager is told not to
// restart on it); a second agent on the same settings, a passing fault, with 1.
TEST_F(Headless, EachConfigurationErrorEndsWithTheNotConfiguredStatus) {
    struct Case {
        const char* name;
        std::function<void(mb::Settings&)> set;
        const char* line;
    };
    const Case cases[] = {
        {"unknown Printer Agent ID", [](mb::Settings& s) { s.set("storefront_id", "NOPE"); },
         "❌ Printer Agent ID not found: NOPE"},
        {"no backend address", [](mb::Settings& s) { s.set("supabase_url", ""); },
         "❌ Backend init failed: Backend URL is empty."},
        {"not an http address", [](mb::Settings& s) { s.set("supabase_url", "ftp://x.example"); },
         "❌ Backend init failed: Backend URL must start with https://"},
        {"a key the backend refuses", [](mb::Settings& s) { s.set("supabase_anon_key", "wrong"); },
         "❌ Backend error (HTTP 401)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mb::Settings s;
        s.set("supabase_url", server.url());
        s.set("supabase_anon_key", server.apikey());
        s.set("storefront_id", "SF1");
        c.set(s);
        mb::save_config(s, home / ".mealbrook_printer.json");
        Agent agent(home.path().string(), {"--headless"});
        EXPECT_TRUE(agent.wait_for(c.line)) << agent.output;
        EXPECT_EQ(agent.wait_exit(), 3) << agent.output;
    }
}

// Two agents on one settings file would print every bill twice: the second says who listens and ends.
TEST_F(Headless, ASecondAgentOnTheSameSettingsEndsWithStatusOne) {
    seed("SF1");
    Agent first(home.path().string(), {"--headless"});
    ASSERT_TRUE(first.wait_for("🔄 Polling every 1s for new bills…")) << first.output;
    Agent second(home.path().string(), {"--headless"});
    EXPECT_TRUE(second.wait_for("❌ Another Mealbrook Printer Agent is already listening with these settings (process "))
        << second.output;
    EXPECT_EQ(second.wait_exit(), 1);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    Agent third(home.path().string(), {"--headless"});
    EXPECT_TRUE(third.wait_for("🔄 Polling every 1s for new bills…")) << "free once the first has stopped\n"
                                                                        << third.output;
}

// A first start is a first start: nothing is said of a journal that was never there. A journal whose
// lock cannot be made (here its place is taken by a folder, which even root cannot open as a file) ends
// the run in one line with the not-configured status, not with a crash the service manager restarts.
TEST_F(Headless, AFirstStartIsQuietAndAJournalThatCannotBeKeptEndsInOneLine) {
    seed("SF1");
    {
        Agent agent(home.path().string(), {"--headless"});
        ASSERT_TRUE(agent.wait_for("🔄 Polling every 1s for new bills…")) << agent.output;
        EXPECT_EQ(agent.output.find("was not found"), std::string::npos) << agent.output;
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(), 0);
    }
    std::filesystem::remove(home / ".mealbrook_printer.db.lock");
    std::filesystem::create_directory(home / ".mealbrook_printer.db.lock");
    Agent agent(home.path().string(), {"--headless"});
    EXPECT_EQ(agent.output_and_exit(), 3) << agent.output;
    EXPECT_NE(agent.output.find("❌ Cannot listen: the agent keeps its print journal and its lock in "), std::string::npos)
        << agent.output;
}

// A settings file that cannot be used names itself and what is wrong; the defaults name no restaurant,
// so the run ends as not configured rather than listening for nobody.
TEST_F(Headless, AnUnusableSettingsFileEndsAsNotConfigured) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* problem;
    };
    const Case cases[] = {
        {"cut short", [](const auto& p) { mbtest::write_file(p, "{\"storefront_id\": \"SF1\""); }, "is not valid JSON"},
        {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, "is a folder, not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = home / ".mealbrook_printer.json";
        std::filesystem::remove_all(file);
        c.make(file);
        Agent agent(home.path().string(), {"--headless"});
        EXPECT_EQ(agent.wait_exit(), 3);
        agent.wait_for("never");
        EXPECT_NE(agent.output.find("❌ Settings file " + file.string() + " " + c.problem), std::string::npos)
            << agent.output;
        EXPECT_EQ(agent.output.find("window"), std::string::npos) << "no window on a server\n" << agent.output;
        EXPECT_EQ(agent.output.find("Missing Printer Agent ID"), std::string::npos) << agent.output;
    }
}

// A stop that comes while the printers are still being looked for ends the run as cleanly as any.
TEST_F(Headless, AStopDuringThePrinterScanEndsCleanly) {
    seed("SF1");
    const auto bin = home / "bin";
    std::filesystem::create_directory(bin);
    mbtest::write_file(bin / "lpstat", "#!/bin/sh\ntouch \"$HOME/scanning\"\nexec sleep 4\n");
    std::filesystem::permissions(bin / "lpstat", std::filesystem::perms::owner_all);
    Agent agent(home.path().string(), {"--headless"}, {"PATH=" + bin.string() + ":/usr/bin:/bin"});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(home / "scanning") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(home / "scanning"));
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait_for("⏹  Stopped.")) << agent.output;
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_EQ(agent.output.find("Polling every"), std::string::npos) << "nothing starts after the stop\n" << agent.output;
}

// A backend that takes reads and never answers holds no stop: the read is abandoned.
TEST_F(Headless, AStopDuringAReadThatNeverAnswersEndsWithinTwoSeconds) {
    seed("SF1");
    Agent agent(home.path().string(), {"--headless"});
    ASSERT_TRUE(agent.wait_for("🔄 Polling every 1s for new bills…")) << agent.output;
    server.set_delay(5000ms);
    const std::size_t polls = server.request_count("orders");
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (server.request_count("orders") == polls && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // the read is under way, unanswered
    const auto stopped = std::chrono::steady_clock::now();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s) << agent.output;
    server.set_delay(0ms);
}

TEST_F(Headless, AnUnknownOptionIsRefused) {
    Agent agent(home.path().string(), {"--bogus"});
    EXPECT_EQ(agent.wait_exit(), 2);
}

}  // namespace

// The terminal's verbs for a box without a window, beside the agent that listens with the same settings.
TEST(Terminal, ListsPrintoutsAndReprintsAnOrderBesideAListeningAgent) {
    mbtest::TempDir home;
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    mbtest::JobListener printer;
    mb::Settings s;
    s.set("supabase_url", server.url());
    s.set("supabase_anon_key", server.apikey());
    s.set("storefront_id", "SF1");
    s.set("poll_seconds", 1);
    s.set("default_printer", "manual");  // not discovered: everything goes to the manual network printer
    s.set("manual_kind", "Network");
    s.set("network_host", "127.0.0.1");
    s.set("network_port", printer.port());
    mb::save_config(s, home / ".mealbrook_printer.json");

    Agent listening(home.path().string(), {"--headless"});
    ASSERT_TRUE(listening.wait_for("🔄 Polling every 1s for new bills…")) << listening.output;
    server.insert("orders", mbtest::restaurant_order("O1", mbtest::iso_utc()));
    ASSERT_TRUE(listening.wait_for("   🧾 Receipt → manual fallback")) << listening.output;
    // The agent asks the printer how it is (DLE EOT) before a printout, on its line: the questions are no
    // part of it.
    auto printouts = [&] {
        std::vector<std::string> out;
        for (const std::string& j : printer.jobs())
            if (std::string p = mbtest::without_status_questions(j); !p.empty()) out.push_back(std::move(p));
        return out;
    };
    ASSERT_FALSE(printer.wait_jobs(1).empty());

    // The agents the listener last saw on the backend's channel, as it keeps them.
    mb::ListeningAgent other;
    other.computer = "TILL-2";
    other.user = "pos";
    other.settings = "/home/pos/.mealbrook_printer.json";
    other.version = "1.0";
    other.since = mb::parse_iso8601("2027-01-04T09:12:00Z")->utc();
    mb::Json me = mb::presence_meta(other);
    me["computer"] = "TILL-1";
    me["prints"] = true;
    me["self"] = true;
    mb::Journal::attach(home / ".mealbrook_printer.db")
        ->set_agents_seen(mb::Json{{"at", "2027-01-04T09:15:00Z"}, {"agents", {me, mb::presence_meta(other)}}}.dump());

    Agent list(home.path().string(), {"--printouts"});
    EXPECT_EQ(list.output_and_exit(), 0);
    EXPECT_NE(list.output.find("Time"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("#O1"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Receipt"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Agents listening for this target (as seen at "), std::string::npos) << list.output;
    const std::string since = mb::format_local_time(*other.since, "%H:%M");
    EXPECT_NE(list.output.find("  TILL-1, user pos, /home/pos/.mealbrook_printer.json, 1.0, since " + since +
                               ": prints (this one)"),
              std::string::npos)
        << list.output;
    EXPECT_NE(list.output.find("  TILL-2, user pos, /home/pos/.mealbrook_printer.json, 1.0, since " + since + ": stands by\n"),
              std::string::npos)
        << list.output;

    // The order as --printouts shows it or as typed; the station in any case.
    const std::pair<const char*, const char*> forms[] = {{"O1", "receipt"}, {"#O1", "RECEIPT"}, {" # O1 ", "Receipt"}};
    std::size_t expected = 1;
    for (const auto& [order, only] : forms) {
        SCOPED_TRACE(order);
        Agent again(home.path().string(), {"--reprint", order, "--only", only});
        EXPECT_EQ(again.output_and_exit(), 0) << again.output;
        EXPECT_NE(again.output.find("🔁 Receipt for Order #O1 reprinted on manual fallback (marked REPRINT)."),
                  std::string::npos)
            << again.output;
        ++expected;
        for (auto end = std::chrono::steady_clock::now() + 10s;
             printouts().size() < expected && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        const auto jobs = printouts();
        ASSERT_EQ(jobs.size(), expected);
        EXPECT_EQ(jobs.back().rfind(mb::reprint_banner(), 0), 0u) << "marked";
    }
    Agent unknown_station(home.path().string(), {"--reprint", "O1", "--only", "Pastry"});
    EXPECT_EQ(unknown_station.output_and_exit(), 1);
    EXPECT_NE(unknown_station.output.find("has nothing to print for Pastry. It prints: "), std::string::npos)
        << unknown_station.output;

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--reprint", "O1", "--only", "Pastry"},
                                                 std::vector<std::string>{"--reprint", "NO_SUCH_ORDER"}}) {
        Agent refused(home.path().string(), args);
        EXPECT_EQ(refused.output_and_exit(), 1) << refused.output;
        EXPECT_NE(refused.output.find("❌ "), std::string::npos) << refused.output;
    }
    Agent after(home.path().string(), {"--printouts"});
    EXPECT_EQ(after.output_and_exit(), 0);
    EXPECT_NE(after.output.find("reprint"), std::string::npos) << after.output;
    EXPECT_EQ(printouts().size(), expected);
}

namespace {

using namespace std::chrono_literals;

// Two agents of this computer for one storefront, each with a settings file of its own, as the real
// program: the later stands by and says who prints; the first killed, it takes over at once, prints the
// bill of the first's last minute again under REPRINT?, and new bills plain, each once.
TEST(TwoAgents, OnOneComputerTheLaterStandsByAndTakesOverWhenTheFirstIsKilled) {
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    mbtest::JobListener printer;
    mbtest::TempDir homes[2];
    for (auto& home : homes) {
        auto s = mbtest::restaurant_settings(server);
        mbtest::print_to_loopback(*s, printer.port());
        mb::save_config(*s, home / ".mealbrook_printer.json");
    }
    mbtest::Agent first(homes[0].path().string(), {"--headless"});
    ASSERT_TRUE(first.wait_for("🔄 Polling every 1s for new bills…")) << first.output;
    mbtest::Agent second(homes[1].path().string(), {"--headless"});
    ASSERT_TRUE(second.wait_for("; this one stands by. Stop one of them, or set up the standby (README)")) << second.output;
    EXPECT_NE(second.output.find("⏸ Agent on " + mb::computer_name() + " (since "), std::string::npos) << second.output;
    EXPECT_TRUE(second.wait_for("   It runs as user " + mb::user_name() + " with " + (homes[0] / ".mealbrook_printer.json").string()))
        << second.output;

    auto copies = [&] {
        std::map<std::pair<std::string, std::string>, std::vector<bool>> out;
        for (const auto& job : printer.jobs())
            if (auto p = mbtest::read_printout(job)) out[{p->order, p->what}].push_back(p->marked);
        return out;
    };
    auto wait_copies = [&](std::size_t n) {
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            std::size_t all = 0;
            for (const auto& [key, marks] : copies()) all += marks.size();
            if (all >= n) return;
            first.drain();
            second.drain();
            std::this_thread::sleep_for(50ms);
        }
    };
    auto bill = mbtest::restaurant_big_order("T1", mbtest::iso_utc(), 4);
    for (auto& item : bill.items) server.insert("order_items", item);
    server.insert("orders", bill.order);
    wait_copies(3);
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(copies().size(), 3u);
    for (const auto& [key, marks] : copies()) EXPECT_EQ(marks, std::vector<bool>{false}) << key.first << " " << key.second;

    first.signal(SIGKILL);
    first.wait_exit();
    ASSERT_TRUE(second.wait_for("✅ The agent on " + mb::computer_name() + " stopped; this one prints for this storefront from now on."))
        << second.output;
    // Past the takeover by more than the backend's clock is known to (its Date says whole seconds).
    std::this_thread::sleep_for(2s);
    bill = mbtest::restaurant_big_order("T2", mbtest::iso_utc(), 4);
    for (auto& item : bill.items) server.insert("order_items", item);
    server.insert("orders", bill.order);
    wait_copies(9);
    std::this_thread::sleep_for(2s);
    const auto seen = copies();
    for (const char* what : {"receipt", "kitchen", "bar"}) {
        const auto t1 = seen.find({"T1", what}), t2 = seen.find({"T2", what});
        ASSERT_NE(t1, seen.end()) << what;
        ASSERT_NE(t2, seen.end()) << what;
        EXPECT_EQ(t1->second, (std::vector<bool>{false, true})) << "T1's " << what << ": again, under REPRINT?";
        EXPECT_EQ(t2->second, std::vector<bool>{false}) << "T2's " << what;
    }
    second.signal(SIGTERM);
    EXPECT_EQ(second.exit_within(30s), std::optional<int>(0)) << second.output;
}

}  // namespace
