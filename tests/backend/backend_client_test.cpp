#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "backend/backend_client.hpp"
#include "backend/http_fetch.hpp"
#include "core/name_lookup.hpp"
#include "core/stop_check.hpp"

#include <functional>
#include <thread>
#include "postgrest_server.hpp"

using mb::BackendClient;
using mb::BackendError;
using mb::Json;

namespace {

class Backend : public ::testing::Test {
protected:
    mbtest::PostgrestServer server;
    void SetUp() override {
        server.load(Json::parse(R"({
          "storefronts": [{"id": "SF1", "name": "Front", "vendor_id": "V1"},
                          {"id": "x&select=*", "name": "Odd", "vendor_id": "V1"}],
          "orders": {"columns": ["id", "vendor_id", "bill_printed_at", "total_amount"], "rows": [
            {"id": "o1", "vendor_id": "V1", "bill_printed_at": "2026-01-01T10:00:00Z", "total_amount": 10},
            {"id": "o2", "vendor_id": "V1", "bill_printed_at": null, "total_amount": 20},
            {"id": "o3", "vendor_id": "V1", "bill_printed_at": "2026-01-01T12:00:00Z", "total_amount": 30},
            {"id": "o4", "vendor_id": "V2", "bill_printed_at": "2026-01-01T13:00:00Z", "total_amount": 40}]},
          "vendor_bank_accounts": [{"vendor_id": 12, "is_primary": true, "bank_name": "B"},
                                   {"vendor_id": 12, "is_primary": false, "bank_name": "C"}]
        })"));
    }
    BackendClient client() { return BackendClient(server.url(), server.apikey()); }
};

TEST_F(Backend, SelectFilterOrderLimit) {
    auto c = client();
    auto rows = c.table("orders").select("id,total_amount").eq("vendor_id", "V1").not_null("bill_printed_at")
                    .order("bill_printed_at", true).limit(5).execute();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], Json::parse(R"({"id": "o3", "total_amount": 30})"));
    EXPECT_EQ(rows[1]["id"], "o1");
    auto one = c.table("orders").select("*").eq("vendor_id", "V1").order("total_amount").limit(1).execute();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["id"], "o1");
    EXPECT_EQ(one[0].size(), 4u);
}

TEST_F(Backend, BooleanAndNumericFilters) {
    auto c = client();
    auto rows = c.table("vendor_bank_accounts").select("bank_name").eq("vendor_id", Json(12)).eq("is_primary", true).execute();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["bank_name"], "B");
    EXPECT_TRUE(c.table("vendor_bank_accounts").select("*").eq("vendor_id", "13").execute().empty());
}

TEST_F(Backend, ValuesCannotAddFiltersOrParameters) {
    auto c = client();
    for (const char* id : {"x&select=*", "SF1&id=eq.SF1", "a,b", "SF1)", "SF1 or 1=1"}) {
        server.reset_counters();
        auto rows = c.table("storefronts").select("id,name").eq("id", id).limit(1).execute();
        auto params = server.request_params("storefronts");
        ASSERT_EQ(params.size(), 1u);
        EXPECT_EQ(params[0].size(), 3u) << id;  // select, id, limit
        EXPECT_EQ(params[0]["id"], std::string("eq.") + id);
        EXPECT_EQ(params[0]["select"], "id,name");
        if (std::string(id) == "x&select=*") {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0]["name"], "Odd");
        } else {
            EXPECT_TRUE(rows.empty()) << id;
        }
    }
}

TEST_F(Backend, OneConnectionServesManyQueries) {
    auto c = client();
    for (int i = 0; i < 5; ++i) c.table("orders").select("id").execute();
    EXPECT_EQ(server.request_count("orders"), 5u);
    EXPECT_EQ(server.connection_count(), 1u);
}

std::vector<Json> rows(Json one) { return {std::move(one)}; }

TEST_F(Backend, PrefetchedAnswersServeOneReadEachAndKeepTheirErrors) {
    auto c = client();
    const std::string o1 = c.table("orders").select("id").eq("id", "o1").path_and_query();
    const std::string sf = c.table("storefronts").select("name").eq("id", "SF1").path_and_query();
    server.fail_table("vendor_bank_accounts", 503, "warming up");
    const std::string bank = c.table("vendor_bank_accounts").select("*").path_and_query();
    server.reset_counters();
    c.prefetch({o1, o1, sf, bank});
    EXPECT_EQ(server.request_count(), 4u);

    server.update("orders", "o1", Json{{"total_amount", 99}});  // rows read after this would differ
    server.clear_failures();
    EXPECT_EQ(c.get_rows(o1), rows({{"id", "o1"}}));
    EXPECT_EQ(c.get_rows(o1), rows({{"id", "o1"}}));
    EXPECT_EQ(c.get_rows(sf), rows({{"name", "Front"}}));
    try {
        c.get_rows(bank);
        ADD_FAILURE() << "the prefetched failure was lost";
    } catch (const BackendError& e) {
        EXPECT_TRUE(e.transient);
        EXPECT_NE(std::string(e.what()).find("warming up"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.request_count(), 4u) << "a prefetched read went to the server again";

    // Used up, and forgotten: later reads ask the backend afresh.
    c.prefetch({sf});
    c.forget_prefetched();
    server.update("storefronts", "SF1", Json{{"name", "Renamed"}});
    EXPECT_EQ(c.get_rows(sf), rows({{"name", "Renamed"}}));
    EXPECT_EQ(c.get_rows(bank).size(), 2u);
}

TEST_F(Backend, ErrorsCarryTheBackendMessageButNeverTheKey) {
    struct Case {
        std::string key, table, select, expect;
    };
    const std::vector<Case> cases = {
        {server.apikey(), "nope", "*", "HTTP 404): relation \"public.nope\" does not exist"},
        {server.apikey(), "orders", "id,colour", "HTTP 400): column orders.colour does not exist"},
        {"wrong-secret-key", "orders", "*", "HTTP 401): Invalid API key"},
    };
    for (const auto& cs : cases) {
        BackendClient c(server.url(), cs.key);
        try {
            c.table(cs.table).select(cs.select).execute();
            ADD_FAILURE() << "no error for " << cs.table;
        } catch (const BackendError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(cs.expect), std::string::npos) << msg;
            EXPECT_EQ(msg.find(cs.key), std::string::npos) << msg;
        }
    }
}

TEST_F(Backend, FailingTableAnswersWithItsMessage) {
    server.fail_table("orders", 503, "upstream down");
    auto c = client();
    EXPECT_THROW(
        {
            try {
                c.table("orders").select("*").execute();
            } catch (const BackendError& e) {
                EXPECT_STREQ(e.what(), "Backend error (HTTP 503): upstream down");
                throw;
            }
        },
        BackendError);
}

TEST_F(Backend, HungBackendTimesOut) {
    server.set_delay(std::chrono::milliseconds(1500));
    BackendClient c(server.url(), server.apikey(), {1000, 200});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(c.table("orders").select("*").execute(), BackendError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
}

TEST_F(Backend, AStopAbandonsAReadThatNeverAnswers) {
    server.set_delay(std::chrono::milliseconds(2500));  // far past the stop, and the server waits it out
    BackendClient c(server.url(), server.apikey(), {1000, 30000});
    const auto t0 = std::chrono::steady_clock::now();
    mb::set_stop_check([t0] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(300); });
    try {
        c.table("orders").execute();
        ADD_FAILURE() << "read";
    } catch (const BackendError& e) {
        EXPECT_STREQ(e.what(), "Backend request stopped.");
    }
    mb::set_stop_check(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    server.set_delay(std::chrono::milliseconds(0));
}

TEST_F(Backend, OddAnswersAreReadOrRefusedWithoutHarm) {
    auto c = client();
    // A number no double holds (PostgreSQL numeric can) is kept as its text; the rest reads as usual.
    server.answer_raw("orders", R"([{"id": "o1", "total_amount": 1e400, "n": -2e999}, {"id": "o2", "total_amount": 5}])");
    auto rows = c.table("orders").execute();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["total_amount"], "1e400");
    EXPECT_EQ(rows[0]["n"], "-2e999");
    EXPECT_EQ(rows[1]["total_amount"], 5);

    std::string many = "[{\"bill_settings\": {";
    for (int i = 0; i < 160000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": 1";
    many += "}}]";
    const std::string deep = "[{\"bill_settings\": " + std::string(5000, '[') + std::string(5000, ']') + "}]";
    // Small as text (smaller still compressed), millions of values once parsed.
    std::string bomb = "[{}";
    for (int i = 0; i < 1'500'000; ++i) bomb += ",{}";
    bomb += "]";
    std::string lists = "[";
    for (int i = 0; i < 900; ++i) {
        lists += i ? ",[0" : "[0";
        for (int j = 0; j < 999; ++j) lists += ",0";
        lists += "]";
    }
    lists += "]";
    struct Case {
        std::string body;
        std::string query;
        const char* message;
    };
    for (const auto& k : std::vector<Case>{
             {deep, "", "Backend answer for vendors is refused: it is nested deeper than 64 levels."},
             {many, "", "Backend answer for vendors is refused: an object in it has more than 10000 members."},
             // Blanks cost nothing to send compressed and everything to hold: the answer is capped as it comes.
             {"[" + std::string(33u << 20, ' ') + "]", "", "Backend answer for vendors is refused: it is larger than 32 MB."},
             {bomb, "", "Backend answer for vendors is refused: a list in it has more than 1000 elements."},
             {lists, "", "Backend answer for vendors is refused: it holds more than 210000 values."},
             // A read of one row that gets more.
             {R"([{"id": 1}, {"id": 2}])", "1", "Backend answer for vendors is refused: it has more than 1 row."}}) {
        server.answer_raw("vendors", k.body);
        try {
            auto q = c.table("vendors");
            if (!k.query.empty()) q.limit(std::stoi(k.query));
            q.execute();
            ADD_FAILURE() << k.message;
        } catch (const BackendError& e) {
            EXPECT_STREQ(e.what(), k.message);
            EXPECT_FALSE(e.transient);
        }
    }
}

TEST(BackendAnswers, EachTableHasItsOwnBoundOfRows) {
    struct Case {
        std::string path;
        std::string table;
        std::size_t rows;
    } cases[] = {
        {"menu_items?select=*", "menu_items", 5000},
        {"order_items?select=*&order_id=eq.7", "order_items", 1000},
        {"orders?select=*&order=bill_printed_at.desc&limit=25", "orders", 25},
        {"vendors?select=id&id=eq.V1&limit=1", "vendors", 1},
        {"vendors?limit=0", "vendors", 1},
        {"storefronts", "storefronts", 1000},
    };
    for (const auto& c : cases) {
        const auto l = mb::answer_limits(c.path);
        EXPECT_EQ(l.table, c.table) << c.path;
        EXPECT_EQ(l.max_rows, c.rows) << c.path;
    }
    // Up to the bound is read.
    std::string rows = "[";
    for (int i = 0; i < 1000; ++i) rows += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + "}";
    EXPECT_EQ(mb::rows_of_answer(200, rows + "]", mb::answer_limits("order_items")).size(), 1000u);
    EXPECT_THROW(mb::rows_of_answer(200, rows + R"(,{"id":1000}])", mb::answer_limits("order_items")), BackendError);
}

TEST_F(Backend, ErrorBodiesBecomeOneShortLine) {
    auto c = client();
    const std::string html =
        "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1>"
        "</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    std::string long_text;
    while (long_text.size() < 199) long_text += "x";
    long_text += "ẹẹẹẹ";  // cut after 200 characters, not bytes
    struct Case {
        std::string body;
        int status;
        std::string type;
        std::string message;
    };
    for (const auto& k : std::vector<Case>{
             {html, 502, "text/html", "Backend error (HTTP 502): 502 Bad Gateway"},
             {"<!DOCTYPE html>\n<p>Service\n  down</p>", 503, "text/html", "Backend error (HTTP 503): Service down"},
             {"upstream\r\nreset", 500, "text/plain", "Backend error (HTTP 500): upstream reset"},
             {long_text, 500, "text/plain", "Backend error (HTTP 500): " + std::string(199, 'x') + "ẹ…"},
             // A message cannot write lines of its own into the log, nor flood it.
             {R"({"message": "boom\r\n[12:00:00] 🧾 Receipt → Kitchen XP80\u0007"})", 500, "application/json",
              "Backend error (HTTP 500): boom⏎[12:00:00] 🧾 Receipt → Kitchen XP80?"},
             {R"({"message": ")" + std::string(5u << 20, 'm') + R"("})", 500, "application/json",
              "Backend error (HTTP 500): " + std::string(200, 'm') + "…"},
         }) {
        server.answer_raw("orders", k.body, k.status, k.type);
        try {
            c.table("orders").execute();
            ADD_FAILURE();
        } catch (const BackendError& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
            EXPECT_TRUE(e.transient);
        }
    }
}

TEST(BackendClientSetup, RejectsUnusableEndpointsAndKeys) {
    struct Case {
        const char* url;
        const char* key;
        const char* message;
    };
    for (const auto& c : std::vector<Case>{{"", "k", "Backend URL is empty."},
                                           {"ftp://example.test", "k", "Backend URL must start with https://"},
                                           {"file:///etc/passwd", "k", "Backend URL must start with https://"},
                                           {"https://", "k", "has no host name"},
                                           {"https:///rest/v1", "k", "has no host name"},
                                           {"http://:8080", "k", "has no host name"},
                                           {"https://example.test", "  ", "Backend key is empty."},
                                           // The password is not repeated in the line that refuses it.
                                           {"http://user:s3cret@example.test:8000", "k",
                                            "Backend URL cannot be used: it holds a user name or password before "
                                            "the host; give the address alone."},
                                           {"http://example.test:", "k", "it has a \":\" but no port after it"},
                                           {"http://example.test:99999", "k", "its port is not a number"},
                                           {"http://example.test:8o", "k", "its port is not a number"},
                                           {"http://[::1", "k", "it has an unclosed ["},
                                           {"http://::1:8000", "k", "an IPv6 address must be in [ ]"}}) {
        try {
            BackendClient client(c.url, c.key);
            ADD_FAILURE() << c.url;
        } catch (const BackendError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
}

TEST(BackendClientSetup, UnreachableBackendFailsWithCurlText) {
    BackendClient c("http://127.0.0.1:1", "secret-key-123", {500, 1000});
    try {
        c.table("orders").select("*").execute();
        FAIL();
    } catch (const BackendError& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("Backend request failed: "), std::string::npos) << msg;
        EXPECT_EQ(msg.find("secret-key-123"), std::string::npos);
    }
}

}  // namespace

namespace {

// A name lookup that hangs (a dead DNS server) is cut off by the limit of the read it serves.
TEST(NameLookup, ASlowLookupEndsWithinTheLimit) {
    mbtest::PostgrestServer redirecting;
    redirecting.serve_file("/files/away", 302, "text/plain", "", "http://slow.example:8/logo.png");
    mb::set_name_lookup_for_tests([](const std::string&, const std::string&) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return mb::LookupResult{{"127.0.0.1"}, {}};
    });
    struct Case {
        const char* name;
        std::function<void()> read;
        const char* message;
    };
    const Case cases[] = {
        {"backend read",
         [] {
             BackendClient c("http://slow.example:1", "k", {300, 1000});
             c.table("orders").execute();
         },
         "Backend request failed: the name lookup of slow.example took longer than 0.3 s"},
        {"logo fetch", [] { mb::http_get("http://slow.example/logo.png", {300, 3, 1024}); },
         "the name lookup of slow.example took longer than 0.3 s"},
        // The redirect's host is looked up within what is left of the same limit.
        {"logo behind a redirect",
         [&] { mb::http_get(redirecting.file_url("/files/away"), {300, 3, 1024}); },
         "the name lookup of slow.example took longer than 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        try {
            c.read();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << "the lookup was waited for";
    }
    mb::set_name_lookup_for_tests({});
}

// A resolver that hangs: asked again and again (a poll each second), one thread waits per host, a
// bounded number in all, and a stop ends the wait at once.
TEST(NameLookup, AHangingResolverHoldsOneThreadPerHostAndAStopEndsTheWait) {
    using namespace std::chrono_literals;
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int calls = 0;
    };
    auto gate = std::make_shared<Gate>();
    mb::set_name_lookup_for_tests([gate](const std::string&, const std::string&) {
        std::unique_lock lk(gate->mu);
        ++gate->calls;
        gate->cv.wait(lk, [&] { return gate->open; });
        return mb::LookupResult{{}, "no answer"};
    });
    const std::size_t before = mb::lookups_in_flight();  // left behind by other tests
    for (int i = 0; i < 30; ++i) EXPECT_THROW(mb::lookup_within("hang.example", "443", 10ms), mb::LookupTimeout);
    EXPECT_EQ(mb::lookups_in_flight(), before + 1);
    // Many hosts (logo addresses a backend chose): a bounded number wait, the rest are refused at once.
    std::vector<std::string> refused;
    for (int i = 0; i < 40; ++i) try {
            mb::lookup_within("hang" + std::to_string(i) + ".example", "443", 10ms);
        } catch (const std::exception& e) {
            if (!dynamic_cast<const mb::LookupTimeout*>(&e)) refused.push_back(e.what());
        }
    EXPECT_LE(mb::lookups_in_flight(), 8u);
    EXPECT_FALSE(refused.empty());
    EXPECT_NE(refused.front().find("too many name lookups are still unanswered"), std::string::npos) << refused.front();

    const auto began = std::chrono::steady_clock::now();
    mb::set_stop_check([began] { return std::chrono::steady_clock::now() - began > 200ms; });
    EXPECT_THROW(mb::lookup_within("hang.example", "443", 30s), mb::LookupTimeout);
    mb::set_stop_check(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the stop waited for the lookup";

    {
        std::lock_guard lk(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    for (int i = 0; i < 300 && mb::lookups_in_flight() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(mb::lookups_in_flight(), 0u);
    EXPECT_LE(gate->calls, 8);
    mb::set_name_lookup_for_tests({});
}

TEST(HttpDate, TheImfFormIsReadAndAnythingElseIsNot) {
    using namespace std::chrono;
    const auto t = mb::parse_http_date("Tue, 15 Nov 1994 08:12:31 GMT");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, sys_days(year(1994) / November / 15) + hours(8) + minutes(12) + seconds(31));
    for (const char* bad : {"", "Tue, 15 Nov 1994 08:12:31 CET", "Tue, 31 Feb 1994 08:12:31 GMT",
                            "Tue, 15 Foo 1994 08:12:31 GMT", "Tuesday, 15-Nov-94 08:12:31 GMT", "1994-11-15T08:12:31Z"})
        EXPECT_FALSE(mb::parse_http_date(bad)) << bad;
}

}  // namespace
