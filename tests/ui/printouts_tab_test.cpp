// The Printouts tab and its badge, driven as a person would: rows read from the journal, Retry now,
// Reprint and Reprint order… against the test backend and a loopback printer. Nothing waits on a person.
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <filesystem>

#include "escpos_decoder.hpp"
#include "iso_time.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "printout_rows.hpp"
#include "render/receipt.hpp"
#include "restaurant.hpp"
#include "ui/app.hpp"
#include "ui/message_boxes.hpp"
#include "ui/printouts_model.hpp"
#include "watcher/journal.hpp"

using mb::Json;
using mb::JournalPrintout;
using mb::ui::App;

// Runs an App against a journal of known printouts and checks what the tab shows and what bytes
// arrive at a loopback printer. Before each case a new server and printer are made, old journal
// files removed, and a config saved that points at both; the App reads these, so a case seeds the
// journal before it builds one. Clicks are followed through the App's signals: one tells that a
// named action ended, another that the rows were read again. Paper is checked at the listener,
// rows and badge after a refresh.
class PrintoutsTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<mbtest::PostgrestServer> server;
    std::unique_ptr<mbtest::JobListener> printer;

    static void seed_journal() {
        mbtest::seed_printout_states(*mb::Journal::open(mb::default_journal_path()).journal, "manual");
    }
    // Counts only a refresh that ends after this call, since the spy is made here; an earlier one
    // is not seen. False after 10 s without one.
    static bool refreshed(App& w) {
        QSignalSpy spy(&w, &App::printouts_refreshed);
        return spy.wait(10000);
    }
    // The spy is attached before the action runs, so a signal sent during the click itself is
    // caught. Other actions may finish meanwhile, so every recorded signal is searched for the
    // name instead of trusting the first.
    static bool finished(App& w, const QString& name, const std::function<void()>& action) {
        QSignalSpy done(&w, &App::action_finished);
        action();
        QDeadlineTimer deadline(20000);
        auto seen = [&] {
            return std::any_of(done.begin(), done.end(), [&](const QList<QVariant>& a) { return a.at(0).toString() == name; });
        };
        while (!seen() && !deadline.hasExpired()) done.wait(100);
        return seen();
    }
    // Copies share their order's number, so they are skipped to reach the order's own row. Gives
    // an empty string when no row matches, which then fails the caller's comparison.
    static QString state_of(const App& w, const QString& order) {
        auto* m = w.printouts_model;
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, mb::ui::PrintoutsModel::order).data().toString() == order &&
                !m->index(r, mb::ui::PrintoutsModel::what).data().toString().endsWith("(copy)"))
                return m->index(r, mb::ui::PrintoutsModel::state).data().toString();
        return {};
    }
    // The old selection is cleared once, then each match is added to it, so several orders can be
    // selected together.
    static void select(App& w, const QStringList& orders) {
        auto* m = w.printouts_model;
        w.printouts_view->clearSelection();
        for (int r = 0; r < m->rowCount(); ++r)
            if (orders.contains(m->index(r, mb::ui::PrintoutsModel::order).data().toString()) &&
                !m->index(r, mb::ui::PrintoutsModel::what).data().toString().endsWith("(copy)"))
                w.printouts_view->selectionModel()->select(m->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // What reached the printer, without the status questions a printer reached directly is asked.
    std::vector<std::string> printouts(std::size_t n) {
        std::vector<std::string> out;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             out.size() < n && std::chrono::steady_clock::now() < end;) {
            // The listener hands back all its jobs so far, so each pass starts again from an empty
            // list; otherwise the same job would be counted twice. After 10 s the list may be
            // shorter than n, which is why callers check its size.
            out.clear();
            for (auto& j : printer->jobs())
                if (std::string p = mbtest::without_status_questions(j); !p.empty()) out.push_back(std::move(p));
            if (out.size() < n) QTest::qWait(20);
        }
        return out;
    }

private Q_SLOTS:
    void init() {
        server = std::make_unique<mbtest::PostgrestServer>();
        server->load(mbtest::restaurant_tables());
        printer = std::make_unique<mbtest::JobListener>();
        mb::ui::MessageBoxes::set_hook([](const mb::ui::BoxCall&) {});
        std::filesystem::remove(mb::CONFIG_PATH());
        // The -wal and -shm files are SQLite's companions to the journal and go with it, so
        // nothing of an earlier case is left beside a new database. Removing a file that does not
        // exist is no error.
        for (const char* part : {"", "-wal", "-shm"}) std::filesystem::remove(mb::default_journal_path().string() + part);
        mb::Settings s;
        s.set("supabase_url", server->url());
        s.set("supabase_anon_key", server->apikey());
        s.set("storefront_id", "SF1");
        s.set("default_printer", "manual");  // not discovered: the manual network printer
        s.set("manual_kind", "Network");
        s.set("network_host", "127.0.0.1");
        s.set("network_port", printer->port());
        mb::save_config(s);
    }
    // Also runs when a case stops at a failed check, so the question hook one case sets cannot
    // answer in the next.
    void cleanup() {
        mb::ui::MessageBoxes::set_hook({});
        mb::ui::Questions::set_hook({});
        printer.reset();
        server.reset();
    }

    void rowsBadgeAndFilter() {
        seed_journal();
        App w;
        QVERIFY(refreshed(w));
        QCOMPARE(w.tabs->tabText(3), QString("🧾 Printouts"));
        QCOMPARE(w.printouts_model->rowCount(), 6);  // the failover copy is a row of its own
        QCOMPARE(w.printouts_model->index(0, mb::ui::PrintoutsModel::order).data().toString(), QString("#O5"));
        QCOMPARE(state_of(w, "#O1"), QString("printed"));
        QCOMPARE(state_of(w, "#O2"), QString("printed on Front_Desk instead"));
        // Only the start is compared, because the text goes on with a time that differs from run
        // to run.
        QVERIFY(state_of(w, "#O3").startsWith("waiting to be tried again, 1 try, next at "));
        QVERIFY2(state_of(w, "#O3").contains(" — since "), qPrintable(state_of(w, "#O3")));  // and why it waits
        QVERIFY(state_of(w, "#O4").startsWith("failed: the print queue Bar_58 did not print job 12"));
        QCOMPARE(state_of(w, "#O5"), QString("reprint"));
        QCOMPARE(w.printouts_model->index(3, mb::ui::PrintoutsModel::what).data().toString(), QString("Kitchen ticket · Kitchen_XP80 (copy)"));

        QVERIFY(!w.badge->isHidden());
        QCOMPARE(w.badge->text(), QString("⚠ 2 printouts waiting"));
        QCOMPARE(w.badge->accessibleName(), w.badge->text());
        w.badge->click();
        QCOMPARE(w.tabs->currentWidget(), w.printouts_page);

        // Of the six rows, the waiting #O3 and the failed #O4 are the problems: the badge counts 2
        // and the filter leaves 2.
        w.problems_only->setChecked(true);
        QVERIFY(refreshed(w));
        QCOMPARE(w.printouts_model->rowCount(), 2);
        const auto controls = w.printouts_page->findChildren<QWidget*>();
        for (const char* name : {"Show only problems", "Retry now", "Reprint", "Reprint order…", "Printouts"})
            QVERIFY2(std::any_of(controls.begin(), controls.end(),
                                 [&](QWidget* c) { return c->accessibleName() == QString::fromUtf8(name); }),
                     name);
    }

    void retryNowPrintsTheProblemsAndTheBadgeClears() {
        seed_journal();
        App w;
        QVERIFY(refreshed(w));
        select(w, {"#O3", "#O4"});
        QVERIFY(finished(w, "retry_now", [&] { w.button("Retry now")->click(); }));
        const auto paper = printouts(2);
        QCOMPARE(paper.size(), std::size_t(2));
        for (const auto& p : paper) QVERIFY(p.find("LATE") != std::string::npos);
        // The rows and badge show the journal as last read, so they are checked only after another
        // refresh.
        QVERIFY(refreshed(w));
        QVERIFY(w.badge->isHidden());
        QVERIFY(state_of(w, "#O3").startsWith("printed, "));
        QVERIFY(state_of(w, "#O4").startsWith("printed, "));
    }

    void reprintAndReprintOrderAreMarked() {
        seed_journal();
        server->insert("orders", mbtest::restaurant_order("O1", mbtest::iso_utc()));
        App w;
        QVERIFY(refreshed(w));
        select(w, {"#O1"});
        QVERIFY(finished(w, "reprint", [&] { w.button("Reprint")->click(); }));
        auto paper = printouts(1);
        QCOMPARE(paper.size(), std::size_t(1));
        // Reprint sends the journal's stored bytes unchanged behind the banner, hence the exact
        // comparison.
        QCOMPARE(paper[0], mb::reprint_banner() + "\x1b@receipt O1\n");

        // The answer has spaces and a # around the order's id O1, and the order must still be
        // found.
        mb::ui::Questions::set_hook([](const QString&, const QString&) { return std::optional<QString>(" #O1 "); });
        QVERIFY(finished(w, "reprint_order", [&] { w.button("Reprint order…")->click(); }));
        // The first reprint is still in the listener's list, so two are awaited and the new one is
        // paper[1].
        paper = printouts(2);
        QCOMPARE(paper.size(), std::size_t(2));
        QCOMPARE(paper[1].rfind(mb::reprint_banner(), 0), std::size_t(0));
        std::string text;
        for (const auto& l : mbtest::printed_lines(mbtest::decode_escpos(paper[1]))) text += l.text + "\n";
        // The stored receipt holds just "receipt O1", so a dish name shows that this printout was
        // made from the order on the server.
        QVERIFY2(text.find("Jollof Rice") != std::string::npos, text.c_str());
        QVERIFY(refreshed(w));
        // The newest printout is listed first: #O1 now stands where #O5 did after seeding.
        QCOMPARE(w.printouts_model->index(0, mb::ui::PrintoutsModel::order).data().toString(), QString("#O1"));
        QCOMPARE(w.printouts_model->index(0, mb::ui::PrintoutsModel::state).data().toString(), QString("reprint"));
    }
};

QTEST_MAIN(PrintoutsTabTest)
#include "printouts_tab_test.moc"
