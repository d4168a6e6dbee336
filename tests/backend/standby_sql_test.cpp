// The standby's SQL (docs/backend/standby.sql) on a real PostgreSQL: the lease taken and renewed on the
// database's clock, the epoch that every change of holder raises, the fence that refuses a claim or an
// outcome of any other epoch or holder, and what the anonymous role (the agent's key) may do at all.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "postgres_server.hpp"
#include "postgrest_database.hpp"
#include "postgrest_server.hpp"
#include "temp_dir.hpp"
#include "watcher/print_lease.hpp"

using namespace std::chrono_literals;

namespace {

// One connection; each statement's rows as text, or its error.
class Db {
public:
    explicit Db(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
    }
    ~Db() { PQfinish(c_); }
    struct Result {
        std::vector<std::vector<std::string>> rows;
        std::string error;  // empty on success
        std::string state;  // SQLSTATE of the error
        bool ok() const { return error.empty(); }
    };
    Result run(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        std::unique_ptr<PGresult, decltype(&PQclear)> r(
            PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
            &PQclear);
        Result out;
        const ExecStatusType st = PQresultStatus(r.get());
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
            out.error = PQresultErrorMessage(r.get());
            if (const char* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) out.state = s;
            return out;
        }
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            std::vector<std::string> row;
            for (int j = 0; j < PQnfields(r.get()); ++j) row.emplace_back(PQgetvalue(r.get(), i, j));
            out.rows.push_back(std::move(row));
        }
        return out;
    }
    // Runs a script of several statements (the SQL file); its error or empty.
    std::string script(const std::string& sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c_, sql.c_str()), &PQclear);
        const ExecStatusType st = PQresultStatus(r.get());
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? std::string() : PQresultErrorMessage(r.get());
    }

private:
    PGconn* c_;
};

class StandbySql : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new mbtest::PostgresServer();
        Db db(server_->conninfo());
        // What the backend has before the file runs: the anonymous role and the targets.
        ASSERT_EQ(db.script("create role anon nologin;"
                            "create table public.storefronts (id text primary key, name text);"
                            "create table public.vendors (id text primary key, business_name text);"
                            "insert into public.storefronts values ('SF1', 'Front Counter'), ('SF2', 'Back Bar');"
                            "insert into public.vendors values ('V1', 'Mama Put Kitchen');"
                            "grant usage on schema public to anon;"),
                  "");
        const std::string file = mbtest::read_file(MB_STANDBY_SQL);
        ASSERT_EQ(db.script(file), "") << "the file runs";
        ASSERT_EQ(db.script(file), "") << "and runs again without harm";
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A connection as the agent's key: the anonymous role, under row-level security.
    std::unique_ptr<Db> agent() {
        auto db = std::make_unique<Db>(server_->conninfo());
        EXPECT_TRUE(db->run("set role anon").ok());
        return db;
    }
    struct Lease {
        std::string holder;
        long epoch = 0;
        bool granted = false;
    };
    static Lease acquire(Db& db, const std::string& target, const std::string& holder, int term = 3) {
        const auto r = db.run("select holder, epoch, granted from acquire_print_lease('storefront', $1, $2, $3)",
                              {target, holder, std::to_string(term)});
        EXPECT_TRUE(r.ok()) << r.error;
        if (!r.ok() || r.rows.empty()) return {};
        return {r.rows[0][0], std::stol(r.rows[0][1]), r.rows[0][2] == "t"};
    }
    static Db::Result claim(Db& db, const std::string& target, const std::string& order, const std::string& holder,
                            long epoch, const std::string& printout = "receipt") {
        // As PostgREST writes it with on_conflict and resolution=ignore-duplicates.
        return db.run(
            "insert into print_claims (target_kind, target_id, order_id, bill_stamp, printout, holder, epoch) "
            "values ('storefront', $1, $2, '2027-01-04T09:00:00Z', $3, $4, $5) "
            "on conflict (target_kind, target_id, order_id, bill_stamp, printout) do nothing returning id",
            {target, order, printout, holder, std::to_string(epoch)});
    }
    static mbtest::PostgresServer* server_;
};

mbtest::PostgresServer* StandbySql::server_ = nullptr;

// The lease: granted to the first, refused to a second while it runs, renewed by its holder on the same
// epoch, taken by the second once it ran out (on the database's clock) with the next epoch; a holder that
// lets go frees it at once, and the next taking raises the epoch again.
TEST_F(StandbySql, TheLeaseGoesToOneHolderAtATimeAndEachTakingRaisesTheEpoch) {
    auto a = agent(), b = agent();
    const Lease first = acquire(*a, "SF1", "till-1");
    EXPECT_TRUE(first.granted);
    const Lease refused = acquire(*b, "SF1", "till-2");
    EXPECT_FALSE(refused.granted);
    EXPECT_EQ(refused.holder, "till-1");
    EXPECT_EQ(refused.epoch, first.epoch);
    const Lease renewed = acquire(*a, "SF1", "till-1");
    EXPECT_TRUE(renewed.granted);
    EXPECT_EQ(renewed.epoch, first.epoch) << "a renewal in time keeps the epoch";

    std::this_thread::sleep_for(3200ms);  // the shortest term runs out
    const Lease taken = acquire(*b, "SF1", "till-2");
    EXPECT_TRUE(taken.granted);
    EXPECT_EQ(taken.epoch, first.epoch + 1);
    const Lease late = acquire(*a, "SF1", "till-1");
    EXPECT_FALSE(late.granted) << "the old holder, back from a pause, does not get it back";
    EXPECT_EQ(late.holder, "till-2");

    const auto released = b->run("select release_print_lease('storefront', 'SF1', 'till-2', $1)", {std::to_string(taken.epoch)});
    ASSERT_TRUE(released.ok()) << released.error;
    EXPECT_EQ(released.rows[0][0], "t");
    const Lease back = acquire(*a, "SF1", "till-1");
    EXPECT_TRUE(back.granted) << "free at once after a release";
    EXPECT_EQ(back.epoch, taken.epoch + 1);
}

// The fence: a claim and an outcome go in only with the lease's holder and epoch while it runs; a claim of
// a printout claimed already is ignored, not doubled; a holder whose lease was taken cannot claim or
// record; and what a claim is of cannot be changed.
TEST_F(StandbySql, OnlyTheLeasesHolderAndEpochClaimAndRecord) {
    auto a = agent(), b = agent();
    const Lease l = acquire(*a, "SF2", "till-1", 3);
    ASSERT_TRUE(l.granted);
    const auto first = claim(*a, "SF2", "O1", "till-1", l.epoch);
    ASSERT_TRUE(first.ok()) << first.error;
    ASSERT_EQ(first.rows.size(), 1u);
    const auto twice = claim(*a, "SF2", "O1", "till-1", l.epoch);
    ASSERT_TRUE(twice.ok()) << twice.error;
    EXPECT_TRUE(twice.rows.empty()) << "ignored as a duplicate";

    for (const auto& [holder, epoch] : std::vector<std::pair<std::string, long>>{{"till-2", l.epoch}, {"till-1", l.epoch - 1},
                                                                                 {"till-1", l.epoch + 1}}) {
        const auto r = claim(*b, "SF2", "O2", holder, epoch);
        EXPECT_FALSE(r.ok()) << holder << " epoch " << epoch;
        EXPECT_EQ(r.state, "42501");
    }
    const std::string id = first.rows[0][0];
    const auto printed = a->run("update print_claims set outcome = 'printed' where id = $1 returning outcome_at is not null", {id});
    ASSERT_TRUE(printed.ok()) << printed.error;
    EXPECT_EQ(printed.rows.at(0).at(0), "t");
    EXPECT_FALSE(a->run("update print_claims set order_id = 'O9' where id = $1", {id}).ok()) << "what a claim is of stays";

    std::this_thread::sleep_for(3200ms);
    const Lease taken = acquire(*b, "SF2", "till-2", 3);
    ASSERT_TRUE(taken.granted);
    const auto stale = a->run("update print_claims set outcome = 'may_have_printed' where id = $1", {id});
    EXPECT_FALSE(stale.ok()) << "an outcome under the old epoch";
    EXPECT_FALSE(claim(*a, "SF2", "O3", "till-1", l.epoch).ok()) << "a claim after the lease was taken";
    EXPECT_TRUE(claim(*b, "SF2", "O3", "till-2", taken.epoch).ok());
    // The one that took over reads what the last one claimed and confirmed.
    const auto seen = b->run("select order_id, holder, outcome from print_claims where target_id = 'SF2' order by id");
    ASSERT_TRUE(seen.ok()) << seen.error;
    ASSERT_EQ(seen.rows.size(), 2u);
    EXPECT_EQ(seen.rows[0], (std::vector<std::string>{"O1", "till-1", "printed"}));
    EXPECT_EQ(seen.rows[1], (std::vector<std::string>{"O3", "till-2", ""}));
}

// The agent's key changes a lease only through the functions, claims only what it may, deletes nothing,
// and reaches no target the backend does not have.
TEST_F(StandbySql, TheAgentsKeyCanDoNoMore) {
    auto a = agent();
    ASSERT_TRUE(acquire(*a, "SF1", "till-9").holder.size());
    struct Case {
        const char* what;
        const char* sql;
    };
    for (const Case& c : std::vector<Case>{
             {"write a lease", "update print_leases set holder = 'me', expires_at = now() + interval '1 day'"},
             {"make a lease", "insert into print_leases values ('storefront', 'SF9', 'me', 1, now() + interval '1 day')"},
             {"delete a claim", "delete from print_claims"},
             {"drop the fence", "alter table print_claims disable trigger print_claim_fence"}}) {
        EXPECT_FALSE(a->run(c.sql).ok()) << c.what;
    }
    const auto nowhere = a->run("select * from acquire_print_lease('storefront', 'NOPE', 'till-9', 10)");
    EXPECT_FALSE(nowhere.ok()) << "a lease of a target the backend does not have";
    const auto lease = a->run("select holder from print_leases where target_id = 'SF1'");
    ASSERT_TRUE(lease.ok()) << lease.error;
    EXPECT_NE(lease.rows.at(0).at(0), "me");
}

// The agent's side, through the PostgREST stand-in passing the standby's tables and functions to the
// database: one agent holds the lease and claims; the other stands by, takes the lease once it ran out,
// and then reads what the first claimed and confirmed; the first, back from a pause, can claim and
// record nothing more.
class StandbyThroughPostgrest : public StandbySql {
protected:
    void SetUp() override {
        rest.load(Json{{"storefronts", Json::array({Json{{"id", "SF1"}}})}});
        rest.pass_to({"print_claims", "print_leases"}, mbtest::postgrest_database(server_->conninfo()));
    }
    mbtest::PostgrestServer rest;
    using Json = mb::Json;
};

TEST_F(StandbyThroughPostgrest, OneAgentPrintsTheOtherTakesOverAndTheFirstIsFencedOff) {
    mb::BackendClient a_client(rest.url(), rest.apikey()), b_client(rest.url(), rest.apikey());
    const mb::Target target{"storefront", "SF2", "SF2", "V1", "Back Bar"};
    mb::PrintLease a(a_client, target, "till-1", 3s), b(b_client, target, "till-2", 3s);
    ASSERT_TRUE(a.acquire().mine);
    EXPECT_TRUE(a.held());
    const auto other = b.acquire();
    EXPECT_FALSE(other.mine);
    EXPECT_EQ(other.holder, "till-1");

    const auto first = a.claim("O1", "2027-01-04T09:00:00Z", "receipt");
    EXPECT_TRUE(first.mine);
    const auto again = a.claim("O1", "2027-01-04T09:00:00Z", "receipt");
    EXPECT_EQ(again.id, first.id) << "a printout is claimed once";
    EXPECT_TRUE(again.mine) << "its own claim, at a later try";
    a.record(first.id, true);
    const auto sent = a.claim("O1", "2027-01-04T09:00:00Z", "ticket:M1");
    ASSERT_TRUE(sent.mine);  // sent, and never confirmed
    EXPECT_THROW(b.claim("O2", "2027-01-04T09:01:00Z", "receipt"), mb::LeaseLost) << "the one that stands by";

    std::this_thread::sleep_for(3200ms);
    EXPECT_FALSE(a.held()) << "it stops before the lease runs out in the database";
    const auto taken = b.acquire();
    ASSERT_TRUE(taken.mine);
    EXPECT_EQ(taken.epoch, other.epoch + 1);
    EXPECT_THROW(a.claim("O2", "2027-01-04T09:01:00Z", "receipt"), mb::LeaseLost);
    EXPECT_THROW(a.record(sent.id, true), mb::LeaseLost);

    // What the first put on paper, and what it may have.
    const auto left = b.claims_of("O1", "2027-01-04T09:00:00Z");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].printout, "receipt");
    EXPECT_EQ(left[0].outcome, "printed");
    EXPECT_EQ(left[1].printout, "ticket:M1");
    EXPECT_EQ(left[1].outcome, "");
    const auto receipt = b.claim("O1", "2027-01-04T09:00:00Z", "receipt");
    EXPECT_FALSE(receipt.mine);
    EXPECT_EQ(receipt.holder, "till-1");
    b.release();
    EXPECT_TRUE(a.acquire().mine) << "free at once after a release";
}

// The stand-in answers as PostgREST does: a claim made again without a resolution is a conflict (409),
// a function of one value answers the value, and one the database lacks is not found.
TEST_F(StandbyThroughPostgrest, WritesAreAnsweredInPostgrestsForms) {
    mb::BackendClient c(rest.url(), rest.apikey());
    const mb::Target target{"storefront", "SF1", "SF1", "V1", "Front Counter"};
    mb::PrintLease lease(c, target, "till-7", 3s);
    const auto l = lease.acquire();
    ASSERT_TRUE(l.mine);
    const Json claim{{"target_kind", "storefront"}, {"target_id", "SF1"}, {"order_id", "O5"}, {"bill_stamp", "s"},
                     {"printout", "receipt"}, {"holder", "till-7"}, {"epoch", l.epoch}};
    const Json made = c.write("POST", "print_claims", claim, "return=representation");
    ASSERT_TRUE(made.is_array());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["order_id"], "O5");
    try {
        c.write("POST", "print_claims", claim);
        ADD_FAILURE() << "a duplicate was taken";
    } catch (const mb::BackendError& e) {
        EXPECT_EQ(e.status, 409) << e.what();
    }
    EXPECT_TRUE(c.write("POST", "print_claims?on_conflict=target_kind,target_id,order_id,bill_stamp,printout", claim,
                        "resolution=ignore-duplicates")
                    .is_null())
        << "201 and no body without return=representation";
    EXPECT_EQ(c.write("POST", "rpc/release_print_lease",
                      Json{{"p_target_kind", "storefront"}, {"p_target_id", "SF1"}, {"p_holder", "till-7"}, {"p_epoch", l.epoch}}),
              Json(true));
    try {
        c.write("POST", "rpc/no_such_function", Json::object());
        ADD_FAILURE();
    } catch (const mb::BackendError& e) {
        EXPECT_EQ(e.status, 404) << e.what();
    }
}

}  // namespace
