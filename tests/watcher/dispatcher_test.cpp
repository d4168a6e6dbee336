/*
 * Hands bills to the dispatcher with a local HTTP server as the backend and a recorder in place of
 * the printers, then compares the log lines and the decoded paper with what is expected. Most
 * tests go through handle(), which runs the order on the test's own thread, so everything is
 * logged and recorded when it returns; the loop tests start the worker's thread and wait for log
 * lines instead. SetUp builds a fresh worker and reloads the backend's tables, and tests call it
 * again between cases, but the settings and the log belong to the fixture and live on. Recorded
 * bytes are filed under printer keys, while the log shows printer names.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

#include "barcode_reader.hpp"
#include "bmp.hpp"
#include "connected_worker.hpp"
#include "core/loose.hpp"
#include "escpos_decoder.hpp"
#include "iso_time.hpp"
#include "postgrest_server.hpp"
#include "restaurant.hpp"
#include "watcher/printer_worker.hpp"

using mb::Json;
using namespace std::chrono_literals;

namespace {

struct Sent {
    std::string key;
    std::string bytes;
};

// A worker whose printers are recorded (and can be made to fail) instead of reached.
class PrintRecorder : public mbtest::ConnectedWorker<PrintRecorder> {
public:
    using ConnectedWorker::ConnectedWorker;

    // A failing printer throws before anything is recorded, so the sent list holds only what would
    // have reached paper. The text of the exception turns up in the worker's error lines, for
    // example "cups:Front is out of paper".
    void _send_bytes_to(const std::string& key, std::string_view data) override {
        std::lock_guard lk(mu);
        if (failing.count(key)) throw std::runtime_error(key + " is out of paper");
        sent.push_back({key, std::string(data)});
        cv.notify_all();
    }
    // Returns a copy taken under the lock. When the time runs out it returns what has come so far,
    // so the caller has to check the size; a caller that expects exactly n also notices a printout
    // too many.
    std::vector<Sent> wait_sent(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, limit, [&] { return sent.size() >= n; });
        return sent;
    }

    // What the Windows spooler says of a printer, by name.
    std::optional<std::string> _spooler_problem(const std::string& printer) override {
        // Looked up by the printer's name, not its key. A printer without an entry has no problem
        // to report.
        auto it = spooler_says.find(printer);
        return it == spooler_says.end() ? std::nullopt : std::optional(it->second);
    }

    // Printer keys, as opposed to names. Tests change this between orders, to make a printer break
    // down and recover.
    std::set<std::string> failing;
    // In the order of sending. When the receipt prints it is the first entry, and the tickets
    // follow.
    std::vector<Sent> sent;
    std::map<std::string, std::string> spooler_says;

private:
    std::mutex mu;
    std::condition_variable cv;
};

// Each has a key, the name the log shows, and a kind. Front is the fixture's default printer,
// Kitchen and Bar are the mapped stations.
const std::vector<mb::DiscoveredPrinter> PRINTERS = {mb::DiscoveredPrinter("cups:Front", "Front_Desk", "cups"),
                                                     mb::DiscoveredPrinter("cups:Kitchen", "Kitchen_XP80", "cups"),
                                                     mb::DiscoveredPrinter("cups:Bar", "Bar_58", "cups")};

struct Paper {
    std::vector<mbtest::PrintedLine> lines;
    std::vector<mbtest::EscOp> ops;
    std::string text;  // every printed line, one per line
};

// Keeps the decoded operations as well as the lines, for tests that look at images, cuts and the
// drawer.
Paper read_paper(const std::string& bytes) {
    Paper p;
    p.ops = mbtest::decode_escpos(bytes);
    p.lines = mbtest::printed_lines(p.ops);
    for (const auto& l : p.lines) p.text += l.text + "\n";
    return p;
}

// "receipt: A, B" or "ticket: A, B": what kind of printout, and which dishes stand on it, top down.
std::string summary(const std::string& bytes) {
    // Reduces a printout to its kind and its dishes, without quantities or prices: a ticket with
    // "2 x Jollof Rice" and "1 x Fried Plantain" becomes "ticket: Jollof Rice, Fried Plantain".
    // Only the known dishes of the test restaurant are found; other item names are left out.
    const Paper p = read_paper(bytes);
    std::string dishes;
    for (const auto& l : p.lines)
        for (const auto& d : mbtest::restaurant_dishes())
            if (l.text.find("x " + d) != std::string::npos)
                dishes += (dishes.empty() ? "" : ", ") + d;
    // Tickets carry no total, so that word is enough to tell a receipt.
    const bool receipt = p.text.find("TOTAL") != std::string::npos;
    return std::string(receipt ? "receipt: " : "ticket: ") + dishes;
}

// The common ground of the tests: a backend with the restaurant's tables, a default printer for
// receipts, and category M1 going to the kitchen and M2 to the bar. M3 is left without a printer
// on purpose, so that an ordinary order also covers the unmapped case.
class Dispatcher : public ::testing::Test {
protected:
    mbtest::PostgrestServer server;
    std::shared_ptr<mb::Settings> cfg = std::make_shared<mb::Settings>();
    std::shared_ptr<mb::LogQueue> log = std::make_shared<mb::LogQueue>();
    std::shared_ptr<PrintRecorder> worker;

    // Also called by tests between cases. It writes the default printer and the category map anew
    // each time, which undoes a case's change to them, but a setting that is not written here
    // keeps the value the last case gave it. The new worker starts with no failing printers and
    // nothing recorded.
    void SetUp() override {
        server.load(mbtest::restaurant_tables());
        cfg->set("supabase_url", server.url());
        cfg->set("supabase_anon_key", server.apikey());
        cfg->set("storefront_id", "SF1");
        cfg->set("poll_seconds", 1);
        cfg->set("default_printer", "cups:Front");
        cfg->set("category_printer_map", Json{{"M1", "cups:Kitchen"}, {"M2", "cups:Bar"}});
        mb::WorkerOptions opt;
        opt.second = 20ms;
        opt.timeouts = {2000, 3000};
        // Comes after the common options and before the worker is made, so a derived fixture can
        // override them; a change to opt after make would come too late.
        tune(opt);
        worker = PrintRecorder::make(cfg, log, PRINTERS, opt);
    }
    // Does nothing here; DispatchLoop uses it to shorten the retries.
    virtual void tune(mb::WorkerOptions&) {}

    // "level message" of every line emitted so far.
    std::vector<std::string> drain() {
        // Empties the log without waiting. The 11 characters cut from each line are its time, as
        // in "[12:00:00] ".
        std::vector<std::string> out;
        while (auto r = log->get_for(0ms)) out.push_back(r->level + " " + r->line.substr(11));
        return out;
    }
    // Runs one order from start to finish. The lines that connecting leaves in the log, and any
    // left from before, are thrown away first, so the result holds this order's lines alone.
    std::vector<std::string> handle(const std::string& id) {
        worker->connect();
        drain();
        Json order = mbtest::restaurant_order(id, "2026-12-16T12:45:00+01:00");
        worker->_handle_order(order, 48);
        return drain();
    }
    // Printouts to the same key are strung together without a separator. A default printer that
    // also took over a ticket reads "receipt: …ticket: …", which a case below depends on.
    std::map<std::string, std::string> printed() const {
        std::map<std::string, std::string> out;
        for (const auto& s : worker->sent) out[s.key] += summary(s.bytes);
        return out;
    }
};

// For a whole line, level included. Levels are followed by one space and then the message with its
// own indentation, so the spaces in the expected text count.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// For lines whose end varies, and for showing that no line of a certain sort was written.
bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
}

// The reference for the log of an ordinary bill, line by line and in order. Other tests check
// single lines; this one fails when a line is added, lost or moved.
TEST_F(Dispatcher, FullOrderLogsItsDetailsAndRoutingAndPrintsEveryStation) {
    const auto lines = handle("O1");
    // Two counts differ by design: the breakdown counts lines of the bill, "(2 item(s))", while a
    // ticket's result counts portions, [Kitchen x3] being 2 Jollof Rice and 1 Fried Plantain. The
    // total is 5,000 + 800 + 1,500 + 3,000 + 3,000 + 600 = 13,900; the voided Suya would make it
    // 15,900.
    const std::vector<std::string> expected = {
        "info 📥 [QUEUED] Order #O1",
        "info    ├─ Table   : 7",
        "info    ├─ Guest   : Tunde",
        "info    ├─ Waiter  : Ada",
        "info    ├─ Cashier : bola",
        "info    ├─ Payment : CASH",
        "info    ├─ Items   : 7",
        "info    │   • 2 x Jollof Rice  =  NGN 5,000.00",
        "info    │   • 1 x Fried Plantain  =  NGN 800.00",
        "info    │   • 1 x Chapman  =  NGN 1,500.00",
        "info    │   • 3 x Star Beer  =  NGN 3,000.00",
        "info    │   • 1 x Asun  =  NGN 3,000.00",
        "info    │   • 2 x Table Water  =  NGN 600.00",
        "info    │   • 1 x Suya  =  NGN 2,000.00",
        // The voided Suya is listed but not charged.
        "info    └─ TOTAL   : NGN 13,900.00",
        "info    📦 Routing breakdown:",
        "info       → Kitchen_XP80  [Kitchen]  (2 item(s))",
        "info            • 2 x Jollof Rice",
        "info            • 1 x Fried Plantain",
        "info       → Bar_58  [Bar]  (2 item(s))",
        "info            • 1 x Chapman",
        "info            • 3 x Star Beer",
        "info       → Front_Desk  [Grill]  (1 item(s))",
        "info            • 1 x Asun",
        "info       → Front_Desk  [Uncategorised]  (1 item(s))",
        "info            • 2 x Table Water",
        "warn    ⚠ Unmapped categories sent to default printer: Grill",
        "success    🧾 Receipt → Front_Desk",
        "success    🍳 Kitchen ticket → Kitchen_XP80  [Kitchen x3]",
        "info         -- Kitchen --",
        "info            • 2 x Jollof Rice",
        "info            • 1 x Fried Plantain",
        "success    🍳 Kitchen ticket → Bar_58  [Bar x4]",
        "info         -- Bar --",
        "info            • 1 x Chapman",
        "info            • 3 x Star Beer",
    };
    EXPECT_EQ(lines, expected);

    // Three printouts and not four: Asun and Table Water belong to the default printer, which
    // prints the receipt, so they get no ticket of their own.
    ASSERT_EQ(worker->sent.size(), 3u);
    EXPECT_EQ(worker->sent[0].key, "cups:Front");
    const Paper receipt = read_paper(worker->sent[0].bytes);
    EXPECT_NE(receipt.text.find("NGN 13,900.00"), std::string::npos) << receipt.text;
    const auto barcode = std::find_if(receipt.lines.begin(), receipt.lines.end(), [](const auto& l) {
        return l.is_image;
    });
    ASSERT_NE(barcode, receipt.lines.end());
    EXPECT_EQ(mbtest::decode_barcode(barcode->image), "O1");
    // The voided Suya is in the log's item list but on no paper.
    EXPECT_EQ(printed(), (std::map<std::string, std::string>{
                             {"cups:Front", "receipt: Jollof Rice, Fried Plantain, Chapman, Star Beer, Asun, Table Water"},
                             {"cups:Kitchen", "ticket: Jollof Rice, Fried Plantain"},
                             {"cups:Bar", "ticket: Chapman, Star Beer"}}));
}

TEST_F(Dispatcher, AnOrdersEightReadsGoOutTogetherOverConnectionsThatAreKept) {
    worker->connect();
    // The counters start after connecting, so that requests made by connect() do not mix with the
    // eight of the order.
    server.reset_counters();
    server.gather(8, std::chrono::seconds(3));
    Json order = mbtest::restaurant_order("O1", "2026-12-16T12:45:00+01:00");
    worker->_handle_order(order, 48);
    // items, two staff names, vendor, bank account, three routing tables: each asked once, all at once
    EXPECT_EQ(server.request_count(), 8u);
    // All eight being under way at the same moment shows that none of the reads waits for the
    // result of another.
    EXPECT_EQ(server.max_in_flight(), 8u);
    const std::size_t connections = server.connection_count();
    // Fewer than eight connections would be fine too; what matters is that the next order opens no
    // more.
    EXPECT_LE(connections, 8u);

    Json again = mbtest::restaurant_order("O1", "2026-12-16T12:50:00+01:00");
    worker->_handle_order(again, 48);
    // Another eight requests for the second order: the tables are read anew for each bill, so a
    // change to the menu or the staff shows on the next one. Only the connections are kept.
    EXPECT_EQ(server.request_count(), 16u);
    EXPECT_EQ(server.connection_count(), connections) << "the second order opened new connections";
    EXPECT_EQ(worker->sent.size(), 6u);
}

// One row of the table below. It lays down what each printer must have received in full, but only
// picks out some of the log lines.
struct EdgeCase {
    const char* name;
    std::string order_id;
    Json settings;                 // laid over the fixture's settings
    std::set<std::string> failing;  // printer keys that fail
    std::map<std::string, std::string> printed;
    std::vector<std::string> lines;        // each must be among the order's lines
    std::vector<std::string> never;        // no line may begin with any of these
};

// Routing at its edges: orders with nothing to print, a missing default printer, printers that are
// unknown or shared, and printers that fail.
TEST_F(Dispatcher, EdgeCasesRouteAndReportAsTheOperatorExpects) {
    const std::string all = "receipt: Jollof Rice, Fried Plantain, Chapman, Star Beer, Asun, Table Water";
    // Without a default printer the receipt goes to the manual connection if at least one category
    // of the order has a printer, whichever item comes first, and is skipped with a warning if
    // none has. A station mapped to the default printer gets no ticket, because the receipt
    // already comes out there. A mapped key that is not in the table is still tried under that
    // key. A failing receipt printer does not hold back the tickets, and a failing ticket printer
    // hands its ticket to the default printer unless failover is off.
    const std::vector<EdgeCase> cases = {
        {"no items", "O2", {}, {}, {{"cups:Front", "receipt: "}}, {"info    📦 Routing breakdown:",
          "success    🧾 Receipt → Front_Desk"}, {"warn    ⚠ Unmapped", "info       →", "success    🍳"}},
        {"only voided items", "O3", {}, {}, {{"cups:Front", "receipt: "}}, {"info    ├─ Items   : 1",
          "info    │   • 1 x Suya  =  NGN 2,000.00", "info    └─ TOTAL   : NGN 0.00"},
         {"warn    ⚠ Unmapped", "info       →", "success    🍳"}},
        {"no default printer, everything unmapped", "O4", {{"default_printer", ""}}, {}, {},
         {"info       → (no printer assigned — please map in Printers & Routing)  [Grill]  (1 item(s))",
          "warn    ⚠ Unmapped categories sent to default printer: Grill",
          "warn    ⚠ No default printer set — skipping receipt print. Set one in Printers & Routing."},
         {"success"}},
        {"no default printer, some mapped", "O1", {{"default_printer", nullptr}}, {},
         {{"", all}, {"cups:Kitchen", "ticket: Jollof Rice, Fried Plantain"}, {"cups:Bar", "ticket: Chapman, Star Beer"}},
         {"success    🧾 Receipt → manual fallback",
          "info       → (no printer assigned — please map in Printers & Routing)  [Uncategorised]  (1 item(s))"},
         {"warn    ⚠ No default"}},
        {"no default printer, first item unmapped, the rest mapped", "O1",
         {{"default_printer", ""}, {"category_printer_map", {{"M2", "cups:Bar"}, {"M3", "cups:Bar"}}}}, {},
         {{"", all}, {"cups:Bar", "ticket: Chapman, Star Beer, Asun"}}, {"success    🧾 Receipt → manual fallback"},
         {"warn    ⚠ No default"}},
        {"default printer also mapped", "O1", {{"category_printer_map", {{"M1", "cups:Front"}, {"M2", "cups:Bar"}}}}, {},
         {{"cups:Front", all}, {"cups:Bar", "ticket: Chapman, Star Beer"}},
         {"info       → Front_Desk  [Kitchen]  (2 item(s))"}, {"success    🍳 Kitchen ticket → Front_Desk"}},
        {"mapped key not in the printer table", "O1",
         {{"category_printer_map", {{"M1", "cups:Gone"}, {"M2", "cups:Bar"}, {"M3", "cups:Bar"}}}}, {},
         {{"cups:Front", all}, {"cups:Gone", "ticket: Jollof Rice, Fried Plantain"},
          {"cups:Bar", "ticket: Chapman, Star Beer, Asun"}},
         {"info       → manual fallback (cups:Gone)  [Kitchen]  (2 item(s))",
          "success    🍳 Kitchen ticket → Kitchen  [Kitchen x3]",
          "success    🍳 Kitchen ticket → Bar_58  [Bar x4, Grill x1]", "info         -- Grill --"},
         {"warn    ⚠ Unmapped"}},
        {"failing receipt printer", "O1", {}, {"cups:Front"},
         {{"cups:Kitchen", "ticket: Jollof Rice, Fried Plantain"}, {"cups:Bar", "ticket: Chapman, Star Beer"}},
         {"error    ❌ Receipt print failed: cups:Front is out of paper",
          "success    🍳 Kitchen ticket → Kitchen_XP80  [Kitchen x3]", "success    🍳 Kitchen ticket → Bar_58  [Bar x4]"},
         {"success    🧾"}},
        {"failing ticket printer", "O1", {}, {"cups:Kitchen"},
         {{"cups:Front", all + "ticket: Jollof Rice, Fried Plantain"}, {"cups:Bar", "ticket: Chapman, Star Beer"}},
         {"error    ❌ Ticket failed for Kitchen_XP80: cups:Kitchen is out of paper",
          "warn    ↪ Printed on Front_Desk instead, under a \"FOR KITCHEN_XP80\" banner; the Kitchen_XP80 copy is not "
          "tried again.",
          "success    🍳 Kitchen ticket → Bar_58  [Bar x4]"},
         {"success    🍳 Kitchen ticket → Kitchen_XP80", "info         -- Kitchen --"}},
        {"failing ticket and default printers", "O1", {}, {"cups:Kitchen", "cups:Front"},
         {{"cups:Bar", "ticket: Chapman, Star Beer"}},
         {"error    ❌ Ticket failed for Kitchen_XP80: cups:Kitchen is out of paper; the default printer did not take it "
          "either (cups:Front is out of paper)"},
         {"warn    ↪"}},
        // Settings stay from row to row: this one comes last.
        {"failing ticket printer, no failover", "O1", {{"failover_to_default", false}}, {"cups:Kitchen"},
         {{"cups:Front", all}, {"cups:Bar", "ticket: Chapman, Star Beer"}},
         {"error    ❌ Ticket failed for Kitchen_XP80: cups:Kitchen is out of paper",
          "success    🍳 Kitchen ticket → Bar_58  [Bar x4]"},
         {"success    🍳 Kitchen ticket → Kitchen_XP80", "info         -- Kitchen --", "warn    ↪"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the row's own settings, as it writes the default printer and the map
        // back to the fixture's values. It also replaces the worker, so the failing printers can
        // only be set after it.
        SetUp();
        for (const auto& [k, v] : c.settings.items()) cfg->set(k, v);
        worker->failing = c.failing;
        const auto lines = handle(c.order_id);
        EXPECT_EQ(printed(), c.printed);
        for (const auto& l : c.lines) EXPECT_TRUE(has(lines, l)) << l;
        for (const auto& p : c.never) EXPECT_FALSE(has_prefix(lines, p)) << p;
        // That line stands for an order given up as a whole. A single printer that fails is
        // reported in its own line, and the order goes on.
        EXPECT_FALSE(has_prefix(lines, "error ❌ Print failed"));
    }
}

// A refusal with status 400 on this table costs only the names of the main categories. The
// printers are still found, so the Kitchen printer gets its ticket, under "Uncategorised" in the
// breakdown and "Other" in the result line. The same table failing with 503 ends the order
// instead, as a later test shows.
TEST_F(Dispatcher, ARefusedRoutingQueryWarnsAndTheOrderStillPrints) {
    server.fail_table("main_menu_categories", 400, "cats refused");
    const auto lines = handle("O1");
    EXPECT_TRUE(has(lines, "warn ⚠ Could not load main categories: Backend error (HTTP 400): cats refused"));
    EXPECT_TRUE(has(lines, "info       → Kitchen_XP80  [Uncategorised]  (2 item(s))"));
    EXPECT_TRUE(has(lines, "success    🍳 Kitchen ticket → Kitchen_XP80  [Other x3]"));
    EXPECT_EQ(worker->sent.size(), 3u);
}

TEST_F(Dispatcher, ABillSentAgainPrintsMarkedAsAReprint) {
    // The first printing has no mark on paper and no line in the log; without this check, a worker
    // that marked everything would pass the rest.
    auto first = handle("O1");
    ASSERT_EQ(worker->sent.size(), 3u);
    for (const auto& s : worker->sent) EXPECT_EQ(read_paper(s.bytes).text.find("REPRINT"), std::string::npos);
    EXPECT_FALSE(has_prefix(first, "info    🔁"));

    worker->sent.clear();
    Json again = mbtest::restaurant_order("O1", "2026-12-16T12:50:00+01:00");
    // Goes to the same worker, which knows that the order has printed before. The new time on the
    // bill does not make it a new order.
    worker->_handle_order(again, 48);
    const auto lines = drain();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info 📥 [QUEUED] Order #O1");
    // The time of the first printing is the real clock's, so only its form can be checked.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(info    🔁 REPRINT — first printed at \d\d:\d\d:\d\d)")))
        << lines[1];
    EXPECT_EQ(lines[2], "info    ├─ Table   : 7");
    ASSERT_EQ(worker->sent.size(), 3u);
    for (const auto& s : worker->sent) {
        const Paper p = read_paper(s.bytes);
        ASSERT_FALSE(p.lines.empty());
        // The mark has to be the very first line on the receipt and on both tickets, bold and
        // double height, so that neither the cook nor the cashier takes the copy for a new order.
        EXPECT_EQ(p.lines[0].text, "REPRINT") << s.key;
        EXPECT_TRUE(p.lines[0].bold);
        EXPECT_EQ(p.lines[0].height, 2);
        EXPECT_EQ(p.lines[1].height, 2);  // then the printout's own tall first line, as ever
    }
    // The mark comes on top of the printout and takes nothing away from it.
    EXPECT_EQ(summary(worker->sent[1].bytes), "ticket: Jollof Rice, Fried Plantain");

    // An order whose printers all failed never reached paper: sent again, it is no reprint.
    worker->failing = {"cups:Front", "cups:Kitchen", "cups:Bar"};
    Json o4 = mbtest::restaurant_order("O4", "2026-12-16T12:55:00+01:00");
    // All three printers refuse, so nothing of this order gets onto paper. What makes a reprint is
    // a printout that came out, not an attempt.
    worker->_handle_order(o4, 48);
    worker->failing.clear();
    // Drops the failed attempt's lines, so that the check looks at the second attempt alone.
    drain();
    worker->_handle_order(o4, 48);
    EXPECT_FALSE(has_prefix(drain(), "info    🔁"));
}

// A shop with one printer: every category goes to the default, so the receipt is all that prints, and
// a bill sent again gets it marked.
TEST_F(Dispatcher, AReceiptOnlyOrderSentAgainIsMarked) {
    // With all three categories on the default printer no station is left that needs a ticket. The
    // memory of what has printed must then come from the receipt alone.
    cfg->set("category_printer_map", Json{{"M1", "cups:Front"}, {"M2", "cups:Front"}, {"M3", "cups:Front"}});
    handle("O1");
    ASSERT_EQ(worker->sent.size(), 1u);
    EXPECT_EQ(read_paper(worker->sent[0].bytes).text.find("REPRINT"), std::string::npos);
    worker->sent.clear();
    Json again = mbtest::restaurant_order("O1", "2026-12-16T12:50:00+01:00");
    worker->_handle_order(again, 48);
    ASSERT_EQ(worker->sent.size(), 1u);
    const Paper p = read_paper(worker->sent[0].bytes);
    ASSERT_FALSE(p.lines.empty());
    EXPECT_EQ(p.lines[0].text, "REPRINT");
}

TEST_F(Dispatcher, AWindowsPrinterThatCannotPrintIsNamedAfterItsResult) {
    // The same keys and names, but of kind "win". The keys still begin with "cups:", so it is the
    // kind that makes the worker ask the spooler.
    std::vector<mb::DiscoveredPrinter> win;
    for (const auto& p : PRINTERS) win.emplace_back(p.key, p.name, "win");
    mb::WorkerOptions opt;
    opt.timeouts = {2000, 3000};
    // Takes the place of the worker from SetUp before any order is handled. The fixture's settings
    // and log are reused, so handle() works as before.
    worker = PrintRecorder::make(cfg, log, win, opt);
    worker->spooler_says["Kitchen_XP80"] = "paused, paper out";
    const auto lines = handle("O1");
    const auto ticket = std::find(lines.begin(), lines.end(), "success    🍳 Kitchen ticket → Kitchen_XP80  [Kitchen x3]");
    ASSERT_NE(ticket, lines.end()) << ::testing::PrintToString(lines);
    // The ticket still counts as printed, since the spooler took it; the warning directly after it
    // tells the operator why no paper comes.
    EXPECT_EQ(*(ticket + 1),
              "warn    ⚠ Printer Kitchen_XP80 reports paused, paper out: the job waits in the Windows print queue and "
              "nothing prints. Check the printer (power, cable, paper); if it is paused or set to use offline, resume "
              "it under Printers & scanners.");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("warn    ⚠ Printer", 0) == 0; }),
              1)
        << "the printers that are fine say nothing";
    // A problem reported by the spooler neither stops the printout nor sends it elsewhere.
    EXPECT_EQ(worker->sent.size(), 3u);
}

// The listing after a ticket tells headers from dishes by the dashes around the text. An item
// whose name has them too is shown as a header there, without quantity, while the breakdown knows
// it as an item. This pins down the present behaviour, which affects the log only.
TEST_F(Dispatcher, AnItemNamedLikeAHeaderIsLoggedAsOne) {
    server.insert("order_items", Json{{"id", 50}, {"order_id", "O5"}, {"menu_item_id", "I1"},
                                      {"item_name", "-- chef special --"}, {"quantity", 2}, {"price", 10}});
    const auto lines = handle("O5");
    EXPECT_TRUE(has(lines, "info            • 2 x -- chef special --"));  // in the breakdown, as an item
    EXPECT_TRUE(has(lines, "info         -- chef special --"));          // after its ticket, as a header
}

TEST_F(Dispatcher, NamesFromTheMenuCannotWriteLinesOfTheirOwn) {
    // Built to look like a result line of its own, with both kinds of line ending, and followed by
    // 5,000 more characters to test the cut.
    const std::string forged = "Rice\n[12:00:00] 🧾 Receipt → Kitchen XP80\r\n   ✅ Printed";
    server.insert("order_items", Json{{"id", 51}, {"order_id", "O6"}, {"menu_item_id", "I1"},
                                      {"item_name", forged + std::string(5000, '!')}, {"quantity", 1}, {"price", 10}});
    const auto lines = handle("O6");
    // Each line ending becomes a single visible sign, and \r\n counts as one ending. The text
    // stays readable but cannot begin a new line.
    const std::string shown = "Rice⏎[12:00:00] 🧾 Receipt → Kitchen XP80⏎   ✅ Printed";
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
        // size() counts bytes, and several signs in the name take more than one, so the bound is
        // far above the 300 characters that are kept.
        EXPECT_LT(l.size(), 1500u) << "cut to a short line";
        EXPECT_EQ(l.find("\n[12:00:00]"), std::string::npos);
    }
    EXPECT_TRUE(has_prefix(lines, "info            • 1 x " + shown + "!!!"));  // the breakdown
    EXPECT_TRUE(has_prefix(lines, "info    │   • 1 x " + shown));              // the order's details
    // The name is cut to 300 characters, counted as characters and not as bytes. The visible part
    // before the exclamation marks has 53, so 247 of them remain, followed by the ellipsis.
    EXPECT_TRUE(has(lines, "info            • 1 x " + shown + std::string(300 - 53, '!') + "…"))
        << "after its ticket, one line, cut";
}

// An order whose data cannot be read prints nothing at all. Server errors and rate limiting (5xx
// and 429) may pass, so the order is handed back to be tried again; a refusal such as 400 would
// come out the same each time and is final.
TEST_F(Dispatcher, FailuresBeforePrintingEndTheOrderAndOnlyPassingOnesAreHandedBack) {
    struct Case {
        // The expectations of one case: the table that fails, the status it answers with, the
        // error line, and whether the order is handed back.
        const char* name;
        std::string table;
        int status;
        std::string line;
        bool handed_back;
    };
    const std::vector<Case> cases = {
        {"vendor query refused", "vendors", 400, "error ❌ Print failed for Order #O1: Backend error (HTTP 400): nope", false},
        {"items query down", "order_items", 503, "error ❌ Print failed for Order #O1: Backend error (HTTP 503): nope", true},
        {"vendor query down", "vendors", 500, "error ❌ Print failed for Order #O1: Backend error (HTTP 500): nope", true},
        // Printing without the routing maps would lose every kitchen ticket of the order.
        {"main categories down", "main_menu_categories", 503,
         "error ❌ Print failed for Order #O1: Backend error (HTTP 503): nope", true},
        {"menu categories down", "menu_categories", 500,
         "error ❌ Print failed for Order #O1: Backend error (HTTP 500): nope", true},
        {"menu items rate-limited", "menu_items", 429,
         "error ❌ Print failed for Order #O1: Backend error (HTTP 429): nope", true},
        {"staff down", "vendor_staff", 502, "error ❌ Print failed for Order #O1: Backend error (HTTP 502): nope", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        worker->connect();
        server.fail_table(c.table, c.status, "nope");
        const auto lines = handle("O1");
        EXPECT_TRUE(has(lines, c.line));
        // Reading is finished before the first printout is sent. If a receipt went out before a
        // failing read, the next try would print it twice.
        EXPECT_TRUE(worker->sent.empty());
        EXPECT_EQ(worker->handed_back(), c.handed_back);
        server.clear_failures();
    }

    SetUp();
    // Settings of the wrong shape: a list where an object is needed. The backend answers normally
    // here, so trying again would not help, and the order is not handed back.
    server.update("vendors", "V1", Json{{"bill_settings", "[1,2]"}});
    const auto lines = handle("O1");
    EXPECT_TRUE(has(lines, "error ❌ Print failed for Order #O1: bill_settings of vendor V1 is not an object"));
    EXPECT_FALSE(worker->handed_back());
}

std::string bmp(int w, int h) { return mbtest::bar_bmp(w, h); }

// A logo is decoration: whatever goes wrong with it, the receipt prints without it and one warning
// says why.
TEST_F(Dispatcher, LogoIsFetchedBoundedAndAnyFailureOnlyWarns) {
    server.serve_file("/files/logo.bmp", 200, "image/bmp", bmp(120, 30));
    server.serve_file("/files/moved", 302, "text/plain", "", server.file_url("/files/logo.bmp"));
    server.serve_file("/files/text", 200, "text/plain", "not a picture");
    // 8 << 20 is 8,388,608 bytes, or 8 MB; this file is one byte larger, so it lies just past the
    // limit.
    server.serve_file("/files/huge", 200, "image/png", std::string((8u << 20) + 1, 'x'));
    // Each address leads on to the next, loop0 to loop1 and so forth, which makes five redirects
    // in a row, against the single one of the case that must work.
    for (int i = 0; i < 5; ++i)
        server.serve_file("/files/loop" + std::to_string(i), 302, "text/plain", "",
                          server.file_url("/files/loop" + std::to_string(i + 1)));
    struct Case {
        const char* name;
        Json show_logo;
        std::string address;
        std::string warning;  // empty: no warning
        bool printed_logo;
    };
    const std::vector<Case> cases = {
        {"a logo", true, server.file_url("/files/logo.bmp"), "", true},
        {"a logo behind one redirect", true, server.file_url("/files/moved"), "", true},
        {"show_logo off makes no fetch", false, server.file_url("/files/text"), "", false},
        {"no address makes no fetch", true, "", "", false},
        {"not an image", true, server.file_url("/files/text"), "warn    ⚠ Logo load failed: ", false},
        {"a 404", true, server.file_url("/files/none"), "warn    ⚠ Logo load failed: ", false},
        {"over the size cap", true, server.file_url("/files/huge"),
         "warn    ⚠ Logo load failed: the image is larger than 8 MB", false},
        {"too many redirects", true, server.file_url("/files/loop0"), "warn    ⚠ Logo load failed: ", false},
        {"not http", true, "file:///etc/passwd", "warn    ⚠ Logo load failed: only http:// and https://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The barcode is switched off so that the logo is the only image that can be on the
        // receipt. The order is O2, which has no items, so the receipt is also the only printout.
        server.update("vendors", "V1",
                      Json{{"business_logo", c.address},
                           {"bill_settings", {{"show_logo", c.show_logo}, {"show_barcode", false}}}});
        const auto lines = handle("O2");
        const auto warn = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("warn", 0) == 0; });
        // In the first branch the warning is read only if the check fails, and then there is one
        // to show; otherwise the iterator is at the end and must not be read.
        if (c.warning.empty()) {
            EXPECT_EQ(warn, lines.end()) << *warn;
        } else {
            ASSERT_NE(warn, lines.end());
            EXPECT_EQ(warn->rfind(c.warning, 0), 0u) << *warn;
        }
        // Holds for each case, with a logo or with a failed one.
        ASSERT_EQ(worker->sent.size(), 1u);
        const Paper receipt = read_paper(worker->sent[0].bytes);
        ASSERT_FALSE(receipt.lines.empty());
        // The logo belongs at the very top, so the first line is an image exactly when a logo was
        // printed.
        EXPECT_EQ(receipt.lines[0].is_image, c.printed_logo);
        if (c.printed_logo) {
            // The file is 120 pixels wide and comes out at twice that.
            EXPECT_EQ(receipt.lines[0].image.width, 240);
        }
    }
}

TEST_F(Dispatcher, CashDrawerOpensAfterTheReceiptCutOnlyWhenAsked) {
    for (bool open : {false, true}) {
        SCOPED_TRACE(open);
        SetUp();
        // Written in both rounds, because SetUp does not touch this setting.
        cfg->set("open_cash_drawer", open);
        handle("O1");
        ASSERT_EQ(worker->sent.size(), 3u);
        for (const auto& s : worker->sent) {
            const auto ops = mbtest::decode_escpos(s.bytes);
            const bool kicks = std::any_of(ops.begin(), ops.end(), [](const auto& o) { return o.kind == mbtest::EscOp::Drawer; });
            const bool is_receipt = s.key == "cups:Front";
            // Only the receipt may open the drawer. A ticket printed in the kitchen must not, even
            // with the setting on.
            EXPECT_EQ(kicks, open && is_receipt) << s.key;
            if (kicks) {
                ASSERT_GE(ops.size(), 2u);
                // The kick is the last operation and the cut stands right before it, so the
                // receipt is complete before the drawer opens.
                EXPECT_EQ(ops.back().kind, mbtest::EscOp::Drawer);
                EXPECT_EQ(ops.back().a, 0);  // pin 2
                EXPECT_EQ(ops[ops.size() - 2].kind, mbtest::EscOp::Cut);
            }
        }
    }
}

// Covers both ways to print a name that the printer's own characters cannot show: folded to plain
// letters, or drawn as an image. The name ends with U+10FFFD, a private-use code point, to stand
// for a character that no font can draw.
TEST_F(Dispatcher, NamesAreDrawnAsTheSettingSaysAndACharacterNoFontHasIsNamedOnce) {
    server.insert("order_items", Json{{"id", 90}, {"order_id", "O9"}, {"menu_item_id", "I1"},
                                      {"item_name", "Ẹ̀fọ́ Rírò \U0010FFFD"}, {"quantity", 1}, {"price", 1500}});
    // Counts the images in a printout. A receipt has one for its barcode, and each name that is
    // drawn adds another.
    auto rasters = [](const std::string& bytes) {
        const auto ops = mbtest::decode_escpos(bytes);
        return std::count_if(ops.begin(), ops.end(), [](const auto& o) { return o.kind == mbtest::EscOp::Raster; });
    };
    // Counts the warnings about the missing character among an order's lines.
    auto named = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const auto& l) { return l.find("No installed font has the character U+10FFFD") != std::string::npos; });
    };
    cfg->set("text_as_image", "never");
    auto lines = handle("O9");
    ASSERT_EQ(worker->sent.size(), 2u);  // the receipt and the kitchen's ticket
    // Only the barcode is an image; the name is folded as it always was.
    EXPECT_EQ(rasters(worker->sent[0].bytes), 1);
    EXPECT_EQ(rasters(worker->sent[1].bytes), 0);
    EXPECT_NE(read_paper(worker->sent[1].bytes).text.find("1 x Efo Rírò ?"), std::string::npos);
    // With drawing switched off no font is needed, so there is nothing to warn about; the
    // character simply prints as a question mark.
    EXPECT_EQ(named(lines), 0);

    // Both rounds use the same worker and print the same dish. The name is drawn each time, but
    // the warning comes in the first round only, or a busy shop's log would fill with it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        cfg->set("text_as_image", "auto");
        worker->sent.clear();
        lines = handle("O9");
        ASSERT_EQ(worker->sent.size(), 2u);
        EXPECT_EQ(rasters(worker->sent[0].bytes), 2);  // the barcode and the dish's line
        EXPECT_EQ(rasters(worker->sent[1].bytes), 1);
        // The drawn name is not in the text as well, so the dish does not appear twice on the
        // ticket.
        EXPECT_EQ(read_paper(worker->sent[1].bytes).text.find("Efo"), std::string::npos);
        EXPECT_EQ(named(lines), round == 0 ? 1 : 0);
    }
}

// ---- through the watcher's own thread ----

std::string iso_now(std::chrono::seconds ahead = 0s) { return mbtest::iso_utc(std::chrono::system_clock::now() + ahead); }

// Runs the worker's own thread, so that polling, retrying and giving up happen as in the real
// program. The tests follow it through the log and through the backend's count of requests.
class DispatchLoop : public Dispatcher {
protected:
    // The retry schedule a tenth as long, and given up after 1.5 s.
    void tune(mb::WorkerOptions& opt) override {
        opt.order_retry_waits = {300ms, 900ms, 2700ms};
        opt.order_give_up_after = 1500ms;
    }
    // All lines taken from the log so far, kept so that later waits and counts can look back at
    // them.
    std::vector<std::string> lines;
    // Looks first at the lines already taken, then waits for new ones. Several lines can therefore
    // be waited for in any order, but a line that has been seen once matches again at once; a
    // repetition has to be checked with count().
    bool wait_line(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (const auto& l : lines)
            if (match(l)) return true;
        while (std::chrono::steady_clock::now() < end) {
            if (auto r = log->get_for(20ms)) {
                lines.push_back(r->level + " " + r->line.substr(11));
                if (match(lines.back())) return true;
            }
        }
        return false;
    }
    bool wait_line(const std::string& exact, std::chrono::milliseconds limit = 5s) {
        return wait_line([&](const std::string& l) { return l == exact; }, limit);
    }
    // Counts among the lines that wait_line has taken from the log so far.
    std::size_t count(const std::string& exact) const { return std::count(lines.begin(), lines.end(), exact); }
    // Waits until the orders table has been asked n more times from now on. This gives the worker
    // real chances to do something wrong, such as printing a bill again, without relying on a
    // fixed sleep.
    void wait_polls(std::size_t n) {
        const std::size_t since = server.request_count("orders");
        auto end = std::chrono::steady_clock::now() + 5s;
        while (server.request_count("orders") < since + n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(server.request_count("orders"), since + n);
    }
    void TearDown() override {
        // The thread is stopped and has ended before the fixture's members go, since it still uses
        // the backend, the settings and the log.
        worker->stop();
        EXPECT_TRUE(worker->wait_ended(5s));
    }
};

TEST_F(DispatchLoop, ABackendBlipOnTheItemsIsRetriedAndPrintsExactlyOnce) {
    worker->start();
    ASSERT_TRUE(wait_line("info 🔄 Polling every 1s for new bills…"));
    // The failure is set before the bill is inserted, so that the first try is certain to meet it.
    server.fail_table("order_items", 500, "database restarting");
    server.insert("orders", mbtest::restaurant_order("O1", iso_now()));
    ASSERT_TRUE(wait_line("error ❌ Print failed for Order #O1: Backend error (HTTP 500): database restarting"));
    server.clear_failures();
    // The bar's ticket is the last printout of the order, so once its line is there the retry is
    // complete.
    ASSERT_TRUE(wait_line("success    🍳 Kitchen ticket → Bar_58  [Bar x4]"));
    wait_polls(3);
    // Three more polls have gone by, and still there are exactly three printouts: the bill is not
    // taken up again after its retry succeeded.
    EXPECT_EQ(worker->wait_sent(3).size(), 3u);
    // The try that failed and the one that printed leave a single line between them, so the
    // operator sees one order.
    EXPECT_EQ(count("info 📥 [QUEUED] Order #O1"), 1u);
}

// Tries are spaced in time: polls that come quickly (woken early, or every moment) do not use them up.
TEST_F(DispatchLoop, ABlipShorterThanTheTriesPrintsEvenWhenPollsComeQuickly) {
    // No pause between polls. If each poll used up a try, the second of failure below would
    // exhaust them all.
    cfg->set("poll_seconds", 0);
    worker->start();
    ASSERT_TRUE(wait_line("info 🔄 Polling every 0s for new bills…"));
    server.fail_table("order_items", 503, "restarting");
    server.insert("orders", mbtest::restaurant_order("O1", iso_now()));
    ASSERT_TRUE(wait_line("error ❌ Print failed for Order #O1: Backend error (HTTP 503): restarting"));
    std::this_thread::sleep_for(1s);  // many polls, two tries (at once, then 0.3 s later)
    // The third try is due 0.9 s after the second, at about 1.2 s, so the backend is well again by
    // then and that try prints.
    server.clear_failures();
    ASSERT_TRUE(wait_line("success    🍳 Kitchen ticket → Bar_58  [Bar x4]"));
    // Exactly the two tries of that second, however many polls fell into it.
    EXPECT_EQ(count("error ❌ Print failed for Order #O1: Backend error (HTTP 503): restarting"), 2u);
    EXPECT_EQ(worker->wait_sent(3).size(), 3u);
    EXPECT_FALSE(has_prefix(lines, "warn ⚠ Order #O1: gave up"));
}

// The limit is looked at when a try fails. The third failure, at 0.3 + 0.9 = 1.2 s, is still
// within 1.5 s and earns another wait of 2.7 s; the fourth, at 3.9 s, ends it.
TEST_F(DispatchLoop, ABackendThatStaysDownIsGivenUpWhenItsTimeIsUp) {
    worker->start();
    ASSERT_TRUE(wait_line("info 🔄 Polling every 1s for new bills…"));
    server.fail_table("order_items", 502, "bad gateway");
    server.insert("orders", mbtest::restaurant_order("O1", iso_now()));
    // Failures at 0, 0.3, 1.2 and 3.9 s: the last is past the 1.5 s.
    ASSERT_TRUE(wait_line(
        [](const std::string& l) { return l.rfind("warn ⚠ Order #O1: gave up after 4 tries over ", 0) == 0; }, 10s));
    // wait_line stops at the line that matched, so the last line taken is the one about giving up.
    EXPECT_NE(lines.back().find(" s; it prints again only when its bill is sent again."), std::string::npos)
        << lines.back();
    // The bill is still in the backend and the failure still stands. Further polls see it, but
    // must not begin a new round of tries.
    wait_polls(3);
    EXPECT_EQ(count("error ❌ Print failed for Order #O1: Backend error (HTTP 502): bad gateway"), 4u);
    EXPECT_TRUE(worker->sent.empty());

    // A new stamp (the point-of-sale sent the bill again) starts afresh.
    server.clear_failures();
    // Stamped one second ahead, so that it differs from the first stamp even if both were taken
    // within the same second.
    server.update("orders", "O1", Json{{"bill_printed_at", iso_now(1s)}});
    EXPECT_TRUE(wait_line("success    🧾 Receipt → Front_Desk"));
}

}  // namespace
