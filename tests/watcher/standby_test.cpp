// Two tills with the standby set up: the real watcher loop on two journals, the backend's lease and claims
// on a real PostgreSQL behind the PostgREST stand-in. One prints; the other stands by and takes over when
// the first lets go, printing nothing the first confirmed and under REPRINT? what it claimed without an
// outcome; a holder whose lease was taken prints nothing more.
#include <gtest/gtest.h>

#include "core/platform.hpp"
#include "journalled_worker.hpp"
#include "postgres_server.hpp"
#include "postgrest_database.hpp"

using namespace std::chrono_literals;

namespace {

using mbtest::Paper;
using mbtest::PaperWorker;

class Standby : public mbtest::JournalledWorkerTest {
protected:
    static void SetUpTestSuite() {
        db_ = new mbtest::PostgresServer();
        ASSERT_EQ(mbtest::set_up_standby(db_->conninfo(), MB_STANDBY_SQL), "");
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    // As the database's superuser: what a test does behind the agents' backs.
    static void sql(const std::string& text) { ASSERT_EQ(mbtest::run_sql(db_->conninfo(), text), "") << text; }
    void SetUp() override {
        JournalledWorkerTest::SetUp();
        server.pass_to({"print_claims", "print_leases"}, mbtest::postgrest_database(db_->conninfo()));
        cfg->set("standby", true);
    }
    mb::WorkerOptions standby_options(const std::string& journal_name) {
        mb::WorkerOptions o = options();
        o.state_path = dir / journal_name;
        o.lease_term = 3s;
        return o;
    }
    static mbtest::PostgresServer* db_;
};

mbtest::PostgresServer* Standby::db_ = nullptr;

TEST_F(Standby, OneTillPrintsTheOtherTakesOverAndPrintsOnlyWhatMayBeMissing) {
    worker = PaperWorker::make(cfg, log, standby_options("a.db"), printers, discovered);
    worker->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every"));
    auto second = PaperWorker::make(cfg, log, standby_options("b.db"), printers, discovered);
    second->start();
    ASSERT_TRUE(wait_prefix("⏸ Agent on " + mb::computer_name() +
                            " prints for this storefront; this one stands by. Stop one of them, or set up the standby (README)"));
    EXPECT_TRUE(second->standing_by().has_value());
    settle("O1");
    EXPECT_EQ(wait_paper(3).size(), 3u);
    let_polls_pass();
    EXPECT_EQ(paper().size(), 3u) << "the till that stands by printed too";
    // Its receipt went out and was never confirmed, as when the first dies with the bytes at the printer.
    sql("update print_claims set outcome = null, outcome_at = null where order_id = 'O1' and printout = 'receipt'");

    stop();  // lets the lease go: the second takes over at once
    ASSERT_TRUE(wait_prefix("✅ The agent on " + mb::computer_name() +
                            " no longer holds the print lease; this one prints for this storefront from now on."));
    const std::vector<Paper> again = wait_paper(4);
    ASSERT_EQ(again.size(), 4u) << "O1's receipt again, and only it";
    EXPECT_EQ(again[3].key, "");
    EXPECT_TRUE(again[3].questioned());
    EXPECT_TRUE(wait_prefix("   ✔ ", 2)) << "the tickets the first confirmed are said, not printed";
    settle("O2");
    const std::vector<Paper> after = wait_paper(7);
    ASSERT_EQ(after.size(), 7u);
    for (std::size_t i = 4; i < after.size(); ++i) EXPECT_FALSE(after[i].questioned() || after[i].marked());
    let_polls_pass();
    EXPECT_EQ(paper().size(), 7u);
    second->stop();
    EXPECT_TRUE(second->wait_ended(10s));
}

// The lease taken from under the till that prints (it was paused, or cut off, past its term): the database
// refuses its claims, so it prints nothing more, and it stands by until the lease is free again.
// Nor what its own last run left waiting: a kitchen ticket its printer refused goes out only once the lease
// is this till's again.
TEST_F(Standby, ATillWhoseLeaseWasTakenPrintsNothingMore) {
    cfg->set("failover_to_default", false);
    retry_waits = {200ms};
    worker = PaperWorker::make(cfg, log, standby_options("a.db"), printers, discovered);
    worker->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every"));
    printers->refuse({"tcp:kitchen"});
    settle("O1");
    EXPECT_EQ(wait_paper(2).size(), 2u) << "the receipt and the bar's ticket; the kitchen's waits";
    sql("update print_leases set holder = 'TILL-9 · pos · 1 · 0', epoch = epoch + 1, expires_at = now() + interval '1 hour'");
    ASSERT_TRUE(wait_prefix("⏸ This agent could not renew its print lease in time; it stops printing for this storefront and stands by."));
    ASSERT_TRUE(wait_prefix("⏸ Agent on TILL-9 prints for this storefront; this one stands by."));
    printers->refuse({});
    settle("O2");
    let_polls_pass();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(paper().size(), 2u) << "printed without the lease";
    sql("update print_leases set expires_at = now()");
    ASSERT_TRUE(wait_prefix("✅ The agent on TILL-9 no longer holds the print lease; this one prints for this storefront from now on."));
    EXPECT_EQ(wait_paper(6).size(), 6u) << "the kitchen's ticket, and O2, which no one claimed";
    let_polls_pass();
    EXPECT_EQ(paper().size(), 6u) << "O1 came out again";
}

// The lease holds and the printers answer, but the claims cannot be made (the backend fails them): the
// printouts wait as they were, said once per printer, no printer is counted down and nothing goes to the
// default printer instead; they print once the claims can be made, unmarked, as the first copies they are.
TEST_F(Standby, PrintoutsWhoseClaimsCannotBeMadeWaitWithoutFailingOver) {
    worker = PaperWorker::make(cfg, log, standby_options("a.db"), printers, discovered);
    worker->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every"));
    server.fail_table("print_claims", 503, "upstream away");
    settle("O1");
    ASSERT_TRUE(wait_prefix("   ⏸ "));
    std::this_thread::sleep_for(2500ms);  // each lane tries a few times
    drain();
    EXPECT_TRUE(paper().empty());
    EXPECT_EQ(count("   ⏸ "), 3u) << "one line for each printer's hold";
    EXPECT_EQ(count("   ❌"), 0u);
    EXPECT_TRUE(worker->down_printers().empty());
    server.clear_failures();
    const std::vector<Paper> out = wait_paper(3);
    ASSERT_EQ(out.size(), 3u);
    for (const Paper& p : out) EXPECT_FALSE(p.marked() || p.questioned()) << p.key;
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const Paper& p) { return p.key.empty(); }), 1) << "a ticket failed over";
    let_polls_pass();
    EXPECT_EQ(paper().size(), 3u);
}

// Both tills off, a bill settled meanwhile: the till that starts next prints it, though its own journal
// never listened (a first start prints nothing from before it): the lease and the claims say where the
// agents left off. What the other confirmed is not printed again.
TEST_F(Standby, ABillSettledWhileBothTillsWereOffPrintsOnTheOneThatStartsNext) {
    auto a = PaperWorker::make(cfg, log, standby_options("a.db"), printers, discovered);
    a->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every"));
    settle("O1");
    EXPECT_EQ(wait_paper(3).size(), 3u);
    a->stop();
    ASSERT_TRUE(a->wait_ended(10s));
    std::this_thread::sleep_for(1500ms);
    settle("O2");
    std::this_thread::sleep_for(4s);  // well before the next start
    worker = PaperWorker::make(cfg, log, standby_options("b.db"), printers, discovered);
    worker->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every"));
    const std::vector<Paper> out = wait_paper(6);
    ASSERT_EQ(out.size(), 6u) << "O2, settled while both were off";
    for (std::size_t i = 3; i < out.size(); ++i) EXPECT_FALSE(out[i].marked() || out[i].questioned()) << out[i].key;
    let_polls_pass();
    EXPECT_EQ(paper().size(), 6u) << "O1 came out again";
}

// A till started after the one that printed has gone: its own journal remembers an earlier run of its
// own, whose catch-up would print again what the other printed since; the claims say what is on paper.
TEST_F(Standby, ATillStartedAfterTheOtherWentPrintsOnlyWhatNoOneClaimed) {
    auto b = PaperWorker::make(cfg, log, standby_options("b.db"), printers, discovered);
    b->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every"));
    settle("O0");
    EXPECT_EQ(wait_paper(3).size(), 3u);
    b->stop();
    ASSERT_TRUE(b->wait_ended(10s));

    worker = PaperWorker::make(cfg, log, standby_options("a.db"), printers, discovered);
    worker->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every", 2));
    settle("O1");
    EXPECT_EQ(wait_paper(6).size(), 6u);
    stop();
    settle("O2");  // while neither listens

    b = PaperWorker::make(cfg, log, standby_options("b.db"), printers, discovered);
    b->start();
    ASSERT_TRUE(wait_prefix("🔄 Polling every", 3));
    EXPECT_EQ(wait_paper(9).size(), 9u) << "O2, which no one claimed";
    EXPECT_TRUE(wait_prefix("   ✔ ", 3)) << "O1's printouts are said, not printed";
    let_polls_pass();
    EXPECT_EQ(paper().size(), 9u) << "O1, printed by the other till, came out again";
    b->stop();
    EXPECT_TRUE(b->wait_ended(10s));
}

}  // namespace

