// The operator's window, driven as a person would, against the test backend, loopback printers and
// a private cupsd. Message boxes are answered by a hook, so nothing waits on a person.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QWheelEvent>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/loose.hpp"
#include "cups_server.hpp"
#include "escpos_decoder.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "render/receipt.hpp"
#include "iso_time.hpp"
#include "printers/connection.hpp"
#include "core/file_lock.hpp"
#include "core/platform.hpp"
#include "restaurant.hpp"
#include "watcher/printer_worker.hpp"
#include "server.hpp"
#include "temp_dir.hpp"
#include "ui/app.hpp"
#include "ui/brand.hpp"
#include "ui/entry.hpp"
#include "ui/message_boxes.hpp"
#include "wake_limit.hpp"

using mb::Json;
using mb::ui::App;
using mb::ui::BoxCall;
using mb::ui::BoxKind;

namespace {

// Reduces a print job to its words, one printed line per text line, so a test can search for a
// phrase without knowing the control bytes around it.
std::string printed_text(const std::string& bytes) {
    std::string text;
    for (const auto& l : mbtest::printed_lines(mbtest::decode_escpos(bytes))) text += l.text + "\n";
    return text;
}

}  // namespace

// Each private slot is one test. Qt Test calls init before it and cleanup after it, so each starts
// with a new backend and no files left behind. A test first seeds the settings file, then builds
// the window, which reads that file in its constructor; the order matters. open() is for tests
// that want the first discovery behind them, a plain App for those that look at what comes before
// it.
class AppTest : public QObject {
    Q_OBJECT

    std::unique_ptr<mbtest::PostgrestServer> server;
    // What the message box hook has caught since init or the last clear. Tests clear it before a
    // step to count only the boxes of that step.
    std::vector<BoxCall> boxes;

    // A settings file for the window to load, pointing at the test backend.
    void seed(const Json& extra = Json::object()) {
        mb::Settings s;
        s.set("supabase_url", server->url());
        s.set("supabase_anon_key", server->apikey());
        s.set("storefront_id", "SF1");
        // Applied after the three basic settings, so a test can replace one of them: an extra
        // storefront_id of two blanks takes the place of SF1.
        for (const auto& [k, v] : extra.items()) s.set(k, v);
        mb::save_config(s);
    }

    // A window whose first discovery has finished.
    // A window listening with the manual connection leading to `printer`; null when it did not start.
    std::unique_ptr<App> listening_on(const vp::Server& printer) {
        // The port is known only once the printer stands, so the settings are written here, before
        // the window that reads them is made.
        seed(Json{{"manual_kind", "Network"}, {"network_host", "127.0.0.1"}, {"network_port", printer.port()}});
        auto w = open();
        w->start_btn->click();
        // qWaitFor keeps the event loop turning while it waits, so the window's timers and queued
        // signals go on working.
        if (!QTest::qWaitFor([&] { return w->is_listening(); }, 10000)) return nullptr;
        return w;
    }

    // Gives back a window in its settled state: buttons that a running discovery disables are
    // usable, and no late discovery result overwrites a printer list the test puts in.
    std::unique_ptr<App> open() {
        auto w = std::make_unique<App>();
        // Attached before the event loop runs again, so the signal of the first discovery cannot
        // slip past.
        QSignalSpy done(w.get(), &App::action_finished);
        // QVERIFY leaves with a plain return, which a function that gives back a window cannot
        // use. qFatal ends the whole test program instead.
        if (!done.wait(15000)) qFatal("the first discovery did not finish");
        return w;
    }

    // Presses through `action` and waits, at most 20 s, until the action `name` has applied its outcome.
    static bool run(App& w, const std::function<void()>& action, const QString& name) {
        // The spy stands before the action, so an action that finishes while the click is still
        // being handled is counted too.
        QSignalSpy done(&w, &App::action_finished);
        action();
        auto finished = [&] {
            // The first argument of the signal is the action's name. Another action ending in the
            // meantime is recorded by the spy but does not satisfy the wait.
            return std::any_of(done.begin(), done.end(), [&](const QList<QVariant>& args) { return args.at(0).toString() == name; });
        };
        // One deadline over all the rounds. Each wait ends at the next signal or after 100 ms, so
        // signals of other actions cannot stretch the limit.
        QDeadlineTimer deadline(20000);
        while (!finished() && !deadline.hasExpired()) done.wait(100);
        return finished();
    }

    // The view's lines without their time stamps.
    static QStringList view_lines(const App& w) {
        // A stamp such as "[12:34:56] " takes 11 characters, and these are cut. A line without a
        // leading bracket, like the note about trimmed lines, stays whole, and empty lines are
        // dropped.
        QStringList out;
        for (const QString& l : w.log_widget->toPlainText().split('\n', Qt::SkipEmptyParts))
            out << (l.startsWith('[') ? l.mid(11) : l);
        return out;
    }
    // Looks at the first line that contains the needle. When none does, the colour given back is
    // an invalid one, which equals no expected colour.
    static QColor color_of_line(const App& w, const QString& needle) {
        for (QTextBlock b = w.log_widget->document()->begin(); b.isValid(); b = b.next())
            if (b.text().contains(needle)) {
                QTextCursor c(b);
                // charFormat speaks of the character before the cursor, so the cursor steps over
                // the first character of the line to read that one's colour.
                c.movePosition(QTextCursor::Right);
                return c.charFormat().foreground().color();
            }
        return {};
    }
    // Changes only what the form shows; nothing is stored until the test saves or starts. A key
    // the form does not have is passed over without a word, so a misspelt one shows up only in the
    // checks that follow.
    static void set_field(App& w, const std::string& key, const QString& text) {
        for (auto& [k, widget] : w.vars)
            if (k == key) {
                if (auto* e = qobject_cast<QLineEdit*>(widget)) e->setText(text);
                // On a list that cannot be edited, setCurrentText picks the entry with that text
                // and does nothing when there is none.
                if (auto* c = qobject_cast<QComboBox*>(widget)) c->setCurrentText(text);
            }
    }

private Q_SLOTS:
    // Runs before every test. The server is made anew, so failures, delays and request counts set
    // by one test are gone in the next.
    void init() {
        server = std::make_unique<mbtest::PostgrestServer>();
        server->load(mbtest::restaurant_tables());
        boxes.clear();
        // The hook captures this test object and adds to boxes, so no real box opens and blocks
        // the event loop.
        mb::ui::MessageBoxes::set_hook([this](const BoxCall& b) { boxes.push_back(b); });
        // These are the paths the program itself uses. A settings file, log or categories file
        // left by an earlier test would change what the next window shows at its start. Removing a
        // file that is not there is no error.
        std::filesystem::remove(mb::CONFIG_PATH());
        std::filesystem::remove(mb::LOG_PATH());
        std::filesystem::remove(mb::CONFIG_PATH().parent_path() / ".mealbrook_printer_categories.json");
    }
    // Runs after a failed test as well. Windows are locals of the test functions, so they are
    // already gone when their backend is taken down here.
    void cleanup() {
        mb::ui::MessageBoxes::set_hook({});
        server.reset();
    }

    void frameHeaderAndHelp() {
        seed();
        auto w = open();
        QCOMPARE(w->windowTitle(), QString("Mealbrook Printer Agent v7"));
        QCOMPARE(w->minimumSize(), QSize(880, 660));
        QCOMPARE(w->tabs->count(), 5);
        // In a tab title "&" marks a shortcut key and "&&" stands for one ampersand. tabText gives
        // the title as it was set, so the doubled form is expected.
        const QStringList titles = {"⚙  Settings", "🖨 Printers && Routing", "📜 Activity Log", "🧾 Printouts", "❓ Help"};
        for (int i = 0; i < 5; ++i) QCOMPARE(w->tabs->tabText(i), titles[i]);
        QCOMPARE(w->tabs->currentIndex(), 0);
        QCOMPARE(w->status_lbl->text(), QString("● Idle"));
        QCOMPARE(w->_logo_img.size(), QSize(227, 56));
        auto* help = w->findChild<QLabel*>("help_text");
        QVERIFY(help);
        QCOMPARE(help->text(), QString::fromUtf8(mb::ui::HELP_TEXT));
        QVERIFY(help->text().endsWith("(Xprinter, Epson, etc).\n"));

        // Every control can be found by name.
        for (auto* widget : w->findChildren<QWidget*>()) {
            // Check boxes are QAbstractButtons and so need a name as well. On a failure the
            // message gives the widget's class, since it has no name to show.
            if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                qobject_cast<QComboBox*>(widget) || qobject_cast<QTextEdit*>(widget))
                QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(widget->metaObject()->className()));
        }
    }

    void brandMarkFallsBackToTheBrandSquare() {
        // The resource path leads nowhere on purpose. The substitute is a square of the height
        // asked for, 56 by 56, while the real mark at that height is 227 wide.
        const QImage fallback = mb::ui::make_logo(56, ":/no/such/asset.png");
        QCOMPARE(fallback.size(), QSize(56, 56));
        QCOMPARE(fallback.pixelColor(10, 10), QColor(15, 118, 110));
        QCOMPARE(mb::ui::make_logo(56).size(), QSize(227, 56));
    }

    void startLinesDrainOrderColoursAndClear() {
        seed();
        App w;  // before the first drain and discovery
        const QStringList start = view_lines(w);
        // The constructor itself writes these two lines. The event loop has not run since, so
        // nothing from a discovery can be among them.
        QCOMPARE(start.size(), 2);
        QVERIFY(start[0].startsWith("Mealbrook Printer Agent v7 — "));
        QCOMPARE(start[1], QString::fromStdString("Config: " + mb::CONFIG_PATH().string()));
        QCOMPARE(color_of_line(w, "Config:"), QColor("#1F2937"));

        // The queue carries lines from the watcher to the window: a tag, which picks the colour,
        // and the finished line with its stamp.
        w.log_queue->put({"warn", mb::activity_line("watcher warns")});
        w.log_queue->put({"error", mb::activity_line("watcher fails")});
        w.log_queue->put({"success", mb::activity_line("watcher prints")});
        // Drained by hand because this test does not let the event loop run. It comes before the
        // window's own line, so the queued lines stand above that one.
        w._drain_log();
        w._log("window line  ", "error");
        const QStringList lines = view_lines(w);
        // Skips the two start lines and takes the next four. The view keeps the two blanks at the
        // end of the window's line, while the file is checked below to have it without them.
        QCOMPARE(lines.mid(2, 4), (QStringList{"watcher warns", "watcher fails", "watcher prints", "window line  "}));
        QCOMPARE(color_of_line(w, "watcher warns"), QColor("#B45309"));
        QCOMPARE(color_of_line(w, "watcher fails"), QColor("#B91C1C"));
        QCOMPARE(color_of_line(w, "watcher prints"), QColor("#047857"));

        std::ifstream in(mb::LOG_PATH());
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string file = ss.str();
        QVERIFY(file.find("] window line\n") != std::string::npos);  // trailing blanks stay out of the file
        QVERIFY(file.find("watcher warns") == std::string::npos);     // the watcher files its own lines

        w._clear_log();
        QVERIFY(w.log_widget->toPlainText().isEmpty());
        w._log("after clear");
        // Exactly one line: clearing leaves no note and no older text above what is written next.
        QCOMPARE(view_lines(w), QStringList{"after clear"});
    }

    // The view keeps the newest lines and says so at its top; the log file keeps every line.
    void theViewKeepsTheNewestLines() {
        seed();
        App w;
        w.view_line_limit = 5;
        for (int i = 1; i <= 12; ++i) w.log_queue->put({"info", mb::activity_line("line " + std::to_string(i))});
        // Here the event loop runs, so the window drains the queue on its own. Waiting for the
        // last line makes sure that all twelve have gone through.
        QTRY_VERIFY_WITH_TIMEOUT(view_lines(w).contains("line 12"), 3000);
        w._log("said by the window");
        const QStringList lines = view_lines(w);
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QString::fromUtf8(mb::ui::VIEW_TRIMMED_NOTE));
        QCOMPARE(lines[1], QString("line 9"));
        QCOMPARE(lines[5], QString("said by the window"));
        QVERIFY(mbtest::read_file(mb::LOG_PATH()).find("said by the window") != std::string::npos);
        w._clear_log();
        w._log("fresh");
        // The note goes with the cleared text and does not come back while the view is below its
        // limit.
        QCOMPARE(view_lines(w), QStringList{"fresh"});
    }

    // A key added or changed by hand while the window is open survives Save and Save Routing, and the
    // agent uses it from then on; what the window shows is what it writes.
    // The backend's address and key are fields of the form (the key hidden until Show); the manual
    // fields follow the Type chosen; the optional settings sit under Advanced with their defaults.
    void settingsFormShowsTheBackendAndFollowsTheType() {
        seed(Json{{"manual_kind", "USB"}});
        auto w = open();
        QLineEdit* url = nullptr;
        QLineEdit* key = nullptr;
        // The fields are looked up by accessible name, so this also checks what a screen reader is
        // told about them.
        for (auto* e : w->findChildren<QLineEdit*>()) {
            if (e->accessibleName() == "Backend Address") url = e;
            if (e->accessibleName() == "Backend Key") key = e;
        }
        QVERIFY(url && key);
        QCOMPARE(url->text(), QString::fromStdString(server->url()));
        QCOMPARE(key->text(), QString::fromStdString(server->apikey()));
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        QCheckBox* show = nullptr;
        for (auto* b : w->findChildren<QCheckBox*>())
            if (b->accessibleName() == "Show") show = b;
        QVERIFY(show);
        show->setChecked(true);
        // Ticking Show changes only how the key is displayed; the text in the field was readable
        // to the program all along.
        QCOMPARE(key->echoMode(), QLineEdit::Normal);

        // Only line edits and lists count, so some other widget with the same accessible name is
        // not mistaken for the field. The result is null when there is none.
        auto field = [&](const QString& name) {
            for (auto* e : w->findChildren<QWidget*>())
                if (e->accessibleName() == name && (qobject_cast<QLineEdit*>(e) || qobject_cast<QComboBox*>(e))) return e;
            return static_cast<QWidget*>(nullptr);
        };
        auto* type = qobject_cast<QComboBox*>(field("Type"));
        QVERIFY(type);
        // Each type lists the fields that must show and those that must not. Together they name
        // the same six fields each time, so one left over from the type before is noticed.
        const struct {
            const char* type;
            QStringList shown, hidden;
        } cases[] = {{"USB", {"USB VID", "USB PID"}, {"IP", "Port", "Serial", "Baud"}},
                     {"Network", {"IP", "Port"}, {"USB VID", "USB PID", "Serial", "Baud"}},
                     {"Serial", {"Serial", "Baud"}, {"USB VID", "USB PID", "IP", "Port"}}};
        for (const auto& c : cases) {
            type->setCurrentText(c.type);
            // isHidden asks whether the widget itself was hidden. isVisible would also be false
            // just because its tab is not in front or the window is not shown.
            for (const auto& n : c.shown) QVERIFY2(!field(n)->isHidden(), qPrintable(n));
            for (const auto& n : c.hidden) QVERIFY2(field(n)->isHidden(), qPrintable(n));
        }
        QVERIFY(field("Retry for (min, default 30)"));
        set_field(*w, "retry_minutes", "45");
        set_field(*w, "supabase_url", "http://example.test:1");
        w->button("💾 Save")->click();
        const Json saved = mb::load_config();
        // Typed as text, stored as a number: "45" comes back as 45.
        QVERIFY(saved["retry_minutes"] == Json(45));
        QVERIFY(saved["supabase_url"] == Json("http://example.test:1"));
        // The file was seeded with USB. The loop above left the list on Serial, its last case, and
        // Save writes what the form shows.
        QVERIFY(saved["manual_kind"] == Json("Serial"));
    }

    void saveKeepsWhatWasEditedInTheFileWhileTheWindowWasOpen() {
        seed(Json{{"category_printer_map", {{"M2", "cups:Bar"}}}});
        auto w = open();
        // The window has already loaded the file, so the changes made here are unknown to it. A
        // Save that wrote its own copy back would lose all three.
        Json on_disk = mb::load_config();
        on_disk["retry_minutes"] = 45;
        on_disk["my_note"] = "kept";
        on_disk["category_printer_map"]["M3"] = "cups:Grill";
        mb::save_config(on_disk);

        // The one edit made in the form. Only this key may differ from the file as it was changed
        // by hand.
        set_field(*w, "poll_seconds", "9");
        w->button("💾 Save")->click();
        Json after = mb::load_config();
        QVERIFY(after["poll_seconds"] == Json(9));
        QVERIFY(after["retry_minutes"] == Json(45));
        QVERIFY(after["my_note"] == Json("kept"));
        // Saving also brings the hand-made change into the settings in memory, not just through to
        // the file.
        QVERIFY(w->cfg->get("retry_minutes") == Json(45));

        // A discovery result handed in directly, so the default printer list has a known entry to
        // choose without any real printer.
        w->apply_discovery({{mb::DiscoveredPrinter("cups:Kitchen", "Kitchen_XP80", "cups")}, std::nullopt, {}});
        w->default_combo->setCurrentIndex(w->default_combo->findData("cups:Kitchen"));
        QVERIFY(w->_save_routing());
        after = mb::load_config();
        QVERIFY(after["default_printer"] == Json("cups:Kitchen"));
        // No Main Categories were loaded, so the window has no row for M2 or M3. Saving the
        // routing must leave the routes it does not show, even M3, which was added after the
        // window opened.
        QVERIFY2(after["category_printer_map"] == (Json{{"M2", "cups:Bar"}, {"M3", "cups:Grill"}}),
                 after["category_printer_map"].dump().c_str());
        QVERIFY(after["my_note"] == Json("kept"));
    }

    void anUnreadableSettingsFileIsReportedAtStart() {
        {
            std::ofstream(mb::CONFIG_PATH()) << "{not json";
        }
        App w;
        const QStringList lines = view_lines(w);
        // The two usual start lines and one more. The file cannot be parsed, yet the window still
        // comes up and names the file in the warning.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[2].startsWith(QString::fromStdString("⚠ Settings file " + mb::CONFIG_PATH().string())));
        QCOMPARE(color_of_line(w, "⚠ Settings file"), QColor("#B45309"));
    }

    void saveWritesTheFormInTheExactFormat() {
        seed();
        auto w = open();
        // The blanks around the number are dropped and it is stored as the number 7.
        set_field(*w, "poll_seconds", " 7 ");
        set_field(*w, "network_port", "9100");
        // Text that is not a whole number is kept as it was typed: the file is expected to hold
        // the string "7.5", not a number.
        set_field(*w, "serial_baudrate", "7.5");
        // The expected settings below leave this key at its default, so the text typed here has to
        // end up equal to that default.
        set_field(*w, "usb_vendor_id", "0x0483");
        w->drawer_var->setChecked(true);
        w->button("💾 Save")->click();
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Saved"));
        QCOMPARE(boxes[0].text, QString("Configuration saved."));
        QVERIFY(view_lines(*w).contains("✅ Configuration saved."));

        // Starts from the program's defaults and changes only what was seeded or typed. A key that
        // Save added, dropped or altered by itself would make the texts differ.
        Json expected = mb::DEFAULT_CONFIG();
        expected["supabase_url"] = server->url();
        expected["supabase_anon_key"] = server->apikey();
        expected["storefront_id"] = "SF1";
        expected["poll_seconds"] = 7;
        expected["network_port"] = 9100;
        expected["serial_baudrate"] = "7.5";
        expected["open_cash_drawer"] = true;
        std::ifstream in(mb::CONFIG_PATH());
        std::stringstream ss;
        ss << in.rdbuf();
        // Compares the whole file as text, so the layout and the order of keys count, not just the
        // values.
        QCOMPARE(QString::fromStdString(ss.str()), QString::fromStdString(mb::settings_file_text(expected)));
    }

    void startStopAlreadyRunningAndWatcherEndingByItself() {
        // Two blanks are not an id. Start trims the field, finds it empty and asks for the id
        // instead of making a worker.
        seed(Json{{"storefront_id", "  "}});
        auto w = open();
        w->start_btn->click();
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Missing"));
        QCOMPARE(boxes[0].text, QString("Please set the Printer Agent ID first."));
        // The trimmed value is taken over although the start was refused.
        QVERIFY(w->cfg->get("storefront_id") == Json(""));
        QVERIFY(!w->worker);
        // As a login start asks it, the window not shown and another tab in front: the box stands over the
        // Settings tab.
        w->hide();
        w->tabs->setCurrentWidget(w->printouts_page);
        // Called directly rather than by a click, since nobody presses a button at a login start.
        // The window has to show itself so that the box is seen.
        w->_start();
        QCOMPARE(boxes.size(), std::size_t(2));
        QVERIFY(w->isVisible());
        QCOMPARE(w->tabs->currentWidget(), w->settings_page);
        boxes.clear();

        // A slow backend keeps the first watcher inside its start while Stop and Start are pressed.
        server->set_delay(std::chrono::milliseconds(800));
        set_field(*w, "storefront_id", "SF1");
        // The status is compared right after the click, with no wait: the window says Listening at
        // once, not only when the watcher has finished its start against the slow backend.
        w->start_btn->click();
        QCOMPARE(w->status_lbl->text(), QString("● Listening"));
        QCOMPARE(w->start_btn->text(), QString("✓ Listening…"));
        QVERIFY(!w->start_btn->isEnabled());
        QVERIFY(w->stop_btn->isEnabled());
        w->stop_btn->click();
        // Idle is shown as soon as Stop is pressed, while the old watcher thread is still waiting
        // for its answer.
        QCOMPARE(w->status_lbl->text(), QString("● Idle"));
        QVERIFY(view_lines(*w).contains("Stopping…"));
        QVERIFY(w->start_btn->isEnabled());
        // The old watcher is still alive here, so a second one is not started beside it. The line
        // says so, and the status stays Idle.
        w->start_btn->click();
        QVERIFY(view_lines(*w).contains("ℹ️ Already running."));
        QCOMPARE(w->status_lbl->text(), QString("● Idle"));
        // The old thread has to be gone before the next Start, which would otherwise be turned
        // down like the one above.
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker->is_alive(), 10000);
        server->set_delay(std::chrono::milliseconds(0));

        // A watcher whose id is unknown ends by itself; the window follows it back to Idle.
        set_field(*w, "storefront_id", "NOPE");
        w->start_btn->click();
        QCOMPARE(w->status_lbl->text(), QString("● Listening"));
        // Nobody presses Stop here. The wait lets the window notice by itself that its worker has
        // ended.
        QTRY_COMPARE_WITH_TIMEOUT(w->status_lbl->text(), QString("● Idle"), 10000);
        QVERIFY(view_lines(*w).contains("❌ Printer Agent ID not found: NOPE"));
        QVERIFY(w->start_btn->isEnabled());
        QVERIFY(!w->stop_btn->isEnabled());
    }

    // A printer that does not answer is said in the header while bills wait on it, and no longer once
    // it is back.
    void aPrinterDownShowsInTheHeader() {
        int port = 0;
        {
            mbtest::JobListener gone;
            // Borrows a free port. The listener closes at the end of this scope, and from then on
            // a connection to that number is refused.
            port = gone.port();
        }  // nothing listens there now
        seed(Json{{"manual_kind", "Network"}, {"network_host", "127.0.0.1"}, {"network_port", port},
                  {"default_printer", "tcp:counter"}, {"poll_seconds", 1}});
        const double wake = mb::printer_wake_seconds();
        mb::set_printer_wake_seconds(0.5);  // a printer that is off does not wake: no need to wait 20 s
        auto w = open();
        QVERIFY(w->down_lbl->isHidden());
        w->start_btn->click();
        // The watcher writes this line once its start is over and polling begins. Waiting for it
        // means the order put in next arrives while the agent is listening.
        QTRY_VERIFY_WITH_TIMEOUT(w->worker && !view_lines(*w).filter("Polling every").isEmpty(), 10000);
        // Stamped with the present time, so it counts as a bill just settled and not as an old
        // one.
        server->insert("orders", mbtest::restaurant_order("O1", mbtest::iso_utc()));
        // Only the end of the text is compared, for the printer's name stands before it. The words
        // appear when a printout has tried the printer and got no answer.
        QTRY_VERIFY_WITH_TIMEOUT(w->down_lbl->text().endsWith("printer not answering"), 15000);
        QVERIFY(w->down_lbl->text().startsWith("⚠ "));
        QVERIFY(!w->down_lbl->isHidden());
        QCOMPARE(w->down_lbl->accessibleName(), w->down_lbl->text());
        w->_stop();
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker->is_alive(), 10000);
        // Asks for the header to be worked out anew. With the watcher stopped no printer is being
        // waited on, so the warning must go.
        w->_refresh_printouts();
        QTRY_VERIFY_WITH_TIMEOUT(w->down_lbl->text().isEmpty(), 5000);
        QVERIFY(w->down_lbl->isHidden());
        mb::set_printer_wake_seconds(wake);
    }

    // Polls that fail are said in the header, since when, and the header is back to listening (with one
    // line) once the backend answers again.
    void aBackendThatStopsAnsweringShowsInTheHeader() {
        // Polling every second keeps the wait for a failed poll short.
        seed(Json{{"poll_seconds", 1}});
        auto w = open();
        w->start_btn->click();
        // The worker is tested first because QTRY checks the condition over and over, possibly
        // before one exists.
        QTRY_VERIFY_WITH_TIMEOUT(w->worker && !view_lines(*w).filter("Polling every").isEmpty(), 10000);
        QCOMPARE(w->status_lbl->text(), QString("● Listening"));
        // Only reads of the orders table fail, with a 503. The rest of the backend still answers,
        // so it is the polling that raises the warning.
        server->fail_table("orders", 503, "the backend is restarting");
        // The time since when follows these words, so only the beginning can be compared.
        QTRY_VERIFY_WITH_TIMEOUT(w->status_lbl->text().startsWith("⚠ Backend not answering since "), 10000);
        QCOMPARE(w->status_lbl->accessibleName(), w->status_lbl->text());
        server->clear_failures();
        QTRY_COMPARE_WITH_TIMEOUT(w->status_lbl->text(), QString("● Listening"), 10000);
        // The header and the log are told apart: the status may change before the line has been
        // drained into the view, hence a second wait.
        QTRY_VERIFY_WITH_TIMEOUT(!view_lines(*w).filter("The Mealbrook backend answers again").isEmpty(), 5000);
        w->_stop();
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker->is_alive(), 10000);
    }

    void listenOptionStartsAfterTheFirstDiscovery() {
        seed();
        // A plain App, for the request to listen has to be made before the first discovery ends;
        // open() would come back too late.
        App w;
        w.listen_after_discovery();
        QSignalSpy done(&w, &App::action_finished);
        QVERIFY(done.wait(15000));
        // Compared without a further wait: listening has begun by the time the discovery's signal
        // is seen here.
        QCOMPARE(w.status_lbl->text(), QString("● Listening"));
        QVERIFY(w.worker);
        w._stop();
    }

    void previewShowsTheRenderedSample() {
        // The narrow paper takes 32 characters a line, the width handed to the preview renderer
        // below.
        seed(Json{{"paper_width", "58mm"}});
        auto w = open();
        QVERIFY(run(*w, [&] { w->button("🔍 Preview Sample")->click(); }, "preview"));
        QCOMPARE(w->preview_windows.size(), std::size_t(1));
        auto* area = w->preview_windows.back()->findChild<QPlainTextEdit*>("preview_text");
        QVERIFY(area);
        QVERIFY(area->isReadOnly());
        QCOMPARE(w->preview_windows.back()->windowTitle(), QString("Sample Receipt Preview"));
        // The same text the preview renderer gives for this vendor, bill settings and bank account.
        const auto s = mb::sample_payload();
        Json bill = mb::DEFAULT_BILL_SETTINGS();
        // The expected text is rendered with the barcode and the account details switched on, and
        // with the bank account given below. The preview has to contain the same.
        bill["show_barcode"] = true;
        bill["show_account_details"] = true;
        auto tables = mbtest::restaurant_tables();
        Json v = tables["vendors"][0];
        const Json bank = {{"bank_name", "Moniepoint"}, {"account_number", "5012345678"}, {"account_name", "Mama Put Ltd"}};
        const std::string expected = mb::render_preview_text(s.order, s.items, v, bill, bank, 32);
        // The sample's date line is made at render time; compare every other line.
        QStringList got = area->toPlainText().split('\n'), want = QString::fromStdString(expected).split('\n');
        // Checked before the loop, so that indexing both lists by the same number stays within
        // them.
        QCOMPARE(got.size(), want.size());
        for (int i = 0; i < got.size(); ++i)
            if (!want[i].startsWith("Date")) QCOMPARE(got[i], want[i]);

        // Without an id the demo vendor stands in, after a warn line.
        set_field(*w, "storefront_id", "");
        QVERIFY(run(*w, [&] { w->button("🔍 Preview Sample")->click(); }, "preview"));
        QVERIFY(view_lines(*w).contains(
            "ℹ Using default bill settings: Missing Printer Agent ID. Use Vendor ID or Storefront ID."));
        // Each preview opens a window of its own, and the first one is still kept.
        QCOMPARE(w->preview_windows.size(), std::size_t(2));
    }

    void printTestReceipt() {
        // Stands for the receipt printer and keeps each job it gets. It must exist before seed,
        // which writes its port into the settings.
        mbtest::JobListener counter;
        seed(Json{{"manual_kind", "Network"}, {"network_host", "127.0.0.1"}, {"network_port", counter.port()},
                  {"open_cash_drawer", true}});
        auto w = open();
        // No printer discovered: the manual fallback still prints.
        w->discovered.clear();
        QVERIFY(run(*w, [&] { w->button("🖨 Print Test Receipt")->click(); }, "print_test"));
        // A test print that worked is told in the log alone; no box asks for a click.
        QVERIFY(boxes.empty());
        QVERIFY(view_lines(*w).contains("🖨 Test receipt sent to manual fallback."));
        QCOMPARE(counter.wait_jobs(1).size(), std::size_t(1));

        // A printer is found now, but none is chosen as the default, so the receipt still goes to
        // the manual connection.
        w->discovered = {mb::DiscoveredPrinter("cups:Elsewhere", "Elsewhere", "cups")};
        QVERIFY(run(*w, [&] { w->button("🖨 Print Test Receipt")->click(); }, "print_test"));
        // Two entries equal to this text: the one from the first print and the new one.
        QCOMPARE(view_lines(*w).count("🖨 Test receipt sent to manual fallback."), 2);
        const auto jobs = counter.wait_jobs(2);
        QCOMPARE(jobs.size(), std::size_t(2));
        const std::string text = printed_text(jobs[0]);
        QVERIFY(text.find("Mama Put Kitchen") != std::string::npos);
        const auto ops = mbtest::decode_escpos(jobs[1]);
        // The pulse that opens the drawer is the last operation of the job, after everything that
        // prints.
        QCOMPARE(ops.back().kind, mbtest::EscOp::Drawer);  // the drawer box is ticked

        // A stored default that is not discovered prints through the manual connection, and the line says so.
        w->cfg->set("default_printer", "cups:Gone");
        QVERIFY(run(*w, [&] { w->button("🖨 Print Test Receipt")->click(); }, "print_test"));
        QVERIFY(view_lines(*w).contains("🖨 Test receipt sent to manual fallback (cups:Gone is not found now)."));
        QCOMPARE(counter.wait_jobs(3).size(), std::size_t(3));

        boxes.clear();
        set_field(*w, "network_port", "1");
        // With a limit of 0 the refused connection is reported at once instead of being tried
        // again while a printer might wake. The former limit comes back at the end of the test.
        mbtest::WakeLimit no_waiting(0);  // nothing will ever listen there
        QVERIFY(run(*w, [&] { w->button("🖨 Print Test Receipt")->click(); }, "print_test"));
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Test print failed"));
        // The box gives the reason alone, the log line puts its own heading before the same words.
        QCOMPARE(boxes[0].text, QString("Cannot connect to 127.0.0.1:1: Connection refused"));
        QVERIFY(view_lines(*w).contains("❌ Test print failed: Cannot connect to 127.0.0.1:1: Connection refused"));
    }

    void refreshShowsHowThePrintersReachedDirectlyAre() {
        vp::Server printer([](std::string) {});
        // The printer answers status questions with this state; jobs sent to it go to a callback
        // that ignores them.
        printer.set_state(vp::State::paper_out);
        seed(Json{{"manual_kind", "Network"}, {"network_host", "127.0.0.1"}, {"network_port", printer.port()}});
        auto w = open();
        QVERIFY(w->printer_states_label->isHidden());  // the start-up scan asks no printer
        // Counts the status questions the printer has received. Opening the window must not have
        // caused one.
        QCOMPARE(printer.questions(), 0);
        const QString head = "Status of the printers:\n  • Manual fallback (network 127.0.0.1:" +
                             QString::number(printer.port()) + "): ";
        QVERIFY(run(*w, [&] { w->button("🔄 Refresh Printers")->click(); }, "refresh_printers"));
        // The whole text is compared, so each Refresh has to replace the states of the one before
        // and not add to them.
        QCOMPARE(w->printer_states_label->text(), head + "paper out");
        QVERIFY(!w->printer_states_label->isHidden());

        printer.set_state(vp::State::cover_open);
        QVERIFY(run(*w, [&] { w->button("🔄 Refresh Printers")->click(); }, "refresh_printers"));
        QCOMPARE(w->printer_states_label->text(), head + "cover open");
        // The same printer passes through three states within one window, which shows that every
        // Refresh asks again and does not repeat an earlier answer.
        printer.set_state(vp::State::ready);
        QVERIFY(run(*w, [&] { w->button("🔄 Refresh Printers")->click(); }, "refresh_printers"));
        QCOMPARE(w->printer_states_label->text(), head + "ready");
    }

    // Listening, each printer in use is looked at: Printers & Routing says how it is and when it was last
    // seen, and the header names one that needs someone before any bill meets it.
    void listeningShowsHowEachPrinterIs() {
        vp::Server printer([](std::string) {});
        // Set before listening begins, so the very first look at the printer already meets the
        // empty roll. No order is ever put in: the warning must come without a bill.
        printer.set_state(vp::State::paper_out);
        auto w = listening_on(printer);
        QVERIFY(w);
        const QString head = "Status of the printers:\n  • manual fallback: ";
        // The time last seen follows the bracket and changes from run to run, so only the text up
        // to it is compared.
        QTRY_VERIFY_WITH_TIMEOUT(w->printer_states_label->text().startsWith(head + "paper out — load a new paper roll (last seen "), 10000);
        QVERIFY(!w->printer_states_label->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(w->down_lbl->text().startsWith("⚠ manual fallback printer: paper out — load a new paper roll"), 5000);
        w->_stop();
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker->is_alive(), 10000);
        // Once nothing is listening, the state of the printer is no longer known, and the warning
        // leaves the header with the next refresh.
        w->_refresh_printouts();
        QTRY_VERIFY_WITH_TIMEOUT(w->down_lbl->isHidden(), 5000);
    }

    // Another agent of this computer prints for the storefront: the window stands by, says who prints, and
    // takes over once that one lets go.
    void anotherAgentForTheStorefrontMakesItStandBy() {
        // These fields have to describe the storefront as the watcher finds it for SF1. The lock's
        // path is worked out from them and the backend's address, and with another path the two
        // would not meet.
        mb::Target target{"storefront", "SF1", "SF1", "V1", "Front Counter"};
        const auto path = mb::storefront_lock_path(mb::shared_lock_dir(), server->url(), target);
        long pid = 0;
        std::string words;
        // The test holds the lock in place of a second agent. The JSON in it says who that is, and
        // the computer's name, TILL-9, comes back in the window's lines.
        auto other = mb::FileLock::try_lock_for_everyone(
            path, Json{{"computer", "TILL-9"}, {"user", "pos"}, {"settings", "/home/pos/.mealbrook_printer.json"}}.dump(),
            pid, words);
        QVERIFY(other);
        vp::Server printer([](std::string) {});
        auto w = listening_on(printer);
        QVERIFY(w);
        // Start was accepted and the worker is alive, but it does not print: the header shows this
        // as a state of its own, neither Listening nor Idle.
        QTRY_COMPARE_WITH_TIMEOUT(w->status_lbl->text(), QString("⏸ Standing by"), 10000);
        // Without the backend's Realtime the window cannot list the agents, and says so.
        QTRY_COMPARE_WITH_TIMEOUT(w->agents_lbl->text(),
                                  QString("Not known: the backend's Realtime does not show them (see the Activity Log)."), 5000);
        QCOMPARE(w->agents_lbl->accessibleName(), w->agents_lbl->text());
        QVERIFY(view_lines(*w).contains(
            "⏸ Agent on TILL-9 prints for this storefront; this one stands by. Stop one of them, or set up the standby (README)"));
        // Letting go of the lock is all the other agent does. The waiting watcher has to notice it
        // by itself, without a new Start.
        other.reset();
        QTRY_COMPARE_WITH_TIMEOUT(w->status_lbl->text(), QString("● Listening"), 10000);
        QVERIFY(view_lines(*w).contains("✅ The agent on TILL-9 stopped; this one prints for this storefront from now on. "
                                        "Bills settled less than 1 min before that print under REPRINT?, for it may have printed them."));
        w->_stop();
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker->is_alive(), 10000);
        // After Stop the label goes back to its resting text, so a list of agents from an earlier
        // run is not left standing.
        QTRY_COMPARE_WITH_TIMEOUT(w->agents_lbl->text(), QString("Shown while listening."), 5000);
    }

    // A roll near its end still prints: nothing is down, and the header says it is low.
    void aRollNearItsEndShowsInTheHeader() {
        vp::Server printer([](std::string) {});
        printer.set_state(vp::State::paper_near_end);
        auto w = listening_on(printer);
        QVERIFY(w);
        QTRY_COMPARE_WITH_TIMEOUT(w->down_lbl->text(), QString("⚠ manual fallback printer: paper low"), 10000);
        // The warning in the header is not enough to tell the two cases apart, so the worker is
        // asked as well: a low roll must not count as a printer that is down.
        QVERIFY(w->worker->down_printers().empty());
        QVERIFY(w->printer_states_label->text().contains("manual fallback: paper low (last seen "));
        w->_stop();
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker->is_alive(), 10000);
    }

    void categoriesGridAndSaveRouting() {
        // M9 is a category the backend does not have and cups:Gone a printer that is not there.
        // Both are in the file to see whether saving keeps what it cannot show.
        seed(Json{{"storefront_id", ""}, {"category_printer_map", {{"M9", "cups:Hidden"}, {"M2", "cups:Gone"}}}});
        auto w = open();
        QVERIFY(w->findChild<QLabel*>("no_categories"));
        // The action reports that it has finished when it fails too, so run comes back true and
        // the failure is read from the lines and the box.
        QVERIFY(run(*w, [&] { w->button("📥 Load Main Categories")->click(); }, "load_categories"));
        QVERIFY(view_lines(*w).contains(
            "❌ Could not load main categories: Missing Printer Agent ID. Use Vendor ID or Storefront ID."));
        QVERIFY(w->main_categories.empty());
        // Said in a box too, where the operator clicked.
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Could not load main categories"));
        QCOMPARE(boxes[0].text, QString("Missing Printer Agent ID. Use Vendor ID or Storefront ID."));
        boxes.clear();

        w->cfg->set("storefront_id", "SF1");
        // Two printers with known names, one of which contains the separator that the lists put
        // between key and name.
        w->apply_discovery({{mb::DiscoveredPrinter("cups:Kitchen", "Kitchen_XP80", "cups"),
                             mb::DiscoveredPrinter("cups:Bar", "Bar | 58", "cups")},
                            std::nullopt, {}});
        QVERIFY(view_lines(*w).contains("🔄 Discovered 2 printer(s)."));
        QCOMPARE(w->printers_label->text(), QString("  • Kitchen_XP80  ·  (cups)\n  • Bar | 58  ·  (cups)"));
        QVERIFY(run(*w, [&] { w->button("📥 Load Main Categories")->click(); }, "load_categories"));
        QVERIFY(view_lines(*w).contains("📥 Loaded 3 main categories."));
        QCOMPARE(w->cat_row_widgets.size(), std::size_t(3));
        auto* kitchen = w->cat_row_widgets.at("M1");
        // One entry for unassigned and one for each of the two printers.
        QCOMPARE(kitchen->count(), 3);
        QCOMPARE(kitchen->itemText(0), QString("(unassigned — uses default)"));
        // The key, the separator and the name: "cups:Bar", " | ", "Bar | 58". Cutting this text at
        // its last separator would give a wrong key.
        QCOMPARE(kitchen->itemText(2), QString("cups:Bar | Bar | 58"));
        // M2's stored printer is not discovered: the row shows it as what it is.
        QCOMPARE(w->cat_row_widgets.at("M2")->currentText(), QString("cups:Gone (not found now)"));
        QStringList stripes;
        // The rows are found by their object name, in the order they were added. The first is
        // white, and the colours alternate from there.
        for (auto* row : w->cat_inner->findChildren<QWidget*>("grid_row"))
            stripes << (row->styleSheet().contains("white") ? "white" : "#F1F5F9");
        QCOMPARE(stripes, (QStringList{"white", "#F1F5F9", "white"}));

        kitchen->setCurrentIndex(2);  // a printer whose name holds " | " keeps its whole key
        w->default_combo->setCurrentIndex(w->default_combo->findData("cups:Kitchen"));
        boxes.clear();
        QVERIFY(w->_save_routing());
        // M9 (not listed) and M2 (printer not discovered, row untouched) are kept.
        QVERIFY2(w->cfg->get("category_printer_map") ==
                     (Json{{"M9", "cups:Hidden"}, {"M2", "cups:Gone"}, {"M1", "cups:Bar"}}),
                 w->cfg->get("category_printer_map").dump().c_str());
        QVERIFY(w->cfg->get("default_printer") == Json("cups:Kitchen"));
        // Three routes are counted: the new M1 and the two kept ones, although the row of M2 was
        // never touched and M9 has no row.
        QVERIFY(view_lines(*w).contains("💾 Routing saved — default=cups:Kitchen, 3 category routes."));
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Saved"));
        QCOMPARE(boxes[0].text, QString("Routing saved.\nDefault printer + 3 category routes."));
        // Read back from the file, so the route is stored and not just held in memory.
        QVERIFY(mb::load_config()["category_printer_map"]["M1"] == Json("cups:Bar"));

        // Choosing unassigned on a row removes its route.
        kitchen->setCurrentIndex(0);
        // M1 was on cups:Bar after the save before. Entry 0 takes the key out of the map instead
        // of storing an empty printer for it.
        QVERIFY(w->_save_routing());
        QVERIFY(!w->cfg->get("category_printer_map").contains("M1"));
    }

    // The routing in use shows at the next start, with the Main Categories as last loaded and when.
    void theSavedRoutingShowsAtStartWithTheCategoriesLastLoaded() {
        seed(Json{{"category_printer_map", {{"M1", "cups:Kitchen"}}}});
        {
            // The first window loads the categories and closes at the end of this scope. The
            // second can show them only from what the first one left on disk.
            auto w = open();
            QVERIFY(run(*w, [&] { w->button("📥 Load Main Categories")->click(); }, "load_categories"));
            QCOMPARE(w->cat_row_widgets.size(), std::size_t(3));
        }
        auto w = open();
        QVERIFY(!w->findChild<QLabel*>("no_categories"));
        QCOMPARE(w->cat_row_widgets.size(), std::size_t(3));
        auto* note = w->findChild<QLabel*>("categories_note");
        QVERIFY(note);
        QVERIFY2(note->text().startsWith("Main Categories as loaded at "), qPrintable(note->text()));
        // Only the beginning is compared, since words about a printer that is not found may follow
        // the key.
        QVERIFY(w->cat_row_widgets.at("M1")->currentText().startsWith("cups:Kitchen"));
        // The one request is the first window's. A second would mean that opening the window reads
        // the categories from the backend.
        QCOMPARE(server->request_count("main_menu_categories"), std::size_t(1));  // nothing read at the start
    }

    // A stored route or default printer that no discovery shows can be seen and taken away.
    void routesToPrintersNotFoundNowShowAndCanBeRemoved() {
        seed(Json{{"default_printer", "cups:OldCounter"}, {"category_printer_map", {{"M2", "cups:OldBar"}}}});
        auto w = open();
        w->apply_discovery({{mb::DiscoveredPrinter("cups:Kitchen", "Kitchen", "cups")}, std::nullopt, {}});
        QVERIFY(run(*w, [&] { w->button("📥 Load Main Categories")->click(); }, "load_categories"));
        auto* bar = w->cat_row_widgets.at("M2");
        // The stored printer gets an entry of its own, marked as not found, so the row shows
        // neither unassigned nor some other printer.
        QCOMPARE(bar->currentText(), QString("cups:OldBar (not found now)"));
        QCOMPARE(w->default_combo->currentText(), QString("cups:OldCounter (not found now)"));
        QCOMPARE(w->default_combo->itemText(0), QString("(none)"));
        // Untouched, both stay.
        QVERIFY(w->_save_routing());
        // An untouched row is no decision to remove the route: both values are saved as they were.
        QVERIFY(w->cfg->get("category_printer_map") == (Json{{"M2", "cups:OldBar"}}));
        QVERIFY(w->cfg->get("default_printer") == Json("cups:OldCounter"));
        // A printer chosen and then unassigned again, and the default set back to none.
        bar->setCurrentIndex(1);
        // The row ends on unassigned because the operator put it there, which counts as a choice
        // and removes the route.
        bar->setCurrentIndex(0);
        w->default_combo->setCurrentIndex(0);
        QVERIFY(w->_save_routing());
        QVERIFY2(w->cfg->get("category_printer_map") == Json::object(), w->cfg->get("category_printer_map").dump().c_str());
        // "(none)" in the list is stored as an empty string.
        QVERIFY(w->cfg->get("default_printer") == Json(""));
        QVERIFY(view_lines(*w).contains("💾 Routing saved — default=(none), 0 category routes."));
    }

    // A wheel turned over a row while scrolling past changes nothing.
    void theWheelDoesNotChangeAPrinterList() {
        seed();
        auto w = open();
        w->apply_discovery({{mb::DiscoveredPrinter("cups:Kitchen", "Kitchen", "cups"),
                             mb::DiscoveredPrinter("cups:Bar", "Bar", "cups")},
                            std::nullopt, {}});
        QVERIFY(run(*w, [&] { w->button("📥 Load Main Categories")->click(); }, "load_categories"));
        for (QComboBox* box : {w->cat_row_widgets.at("M1"), w->default_combo}) {
            const int before = box->currentIndex();
            // Turned both ways, with a surplus in one. From entry 0, a list that took the wheel
            // would go to 1, back to 0 and to 1 again, so it would not end where it began.
            for (int delta : {-120, 120, -120}) {
                QWheelEvent ev(QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                               Qt::NoModifier, Qt::NoScrollPhase, false);
                // sendEvent delivers the event before it returns, so the index can be compared
                // straight after the loop.
                QApplication::sendEvent(box, &ev);
            }
            QCOMPARE(box->currentIndex(), before);
        }
        QVERIFY(w->_save_routing());
        // A saved routing that is still empty shows that the turns did not mark a row as chosen
        // either.
        QVERIFY(w->cfg->get("category_printer_map") == Json::object());
    }

    // Names from the backend are text, never markup, in the grid and in every label.
    void backendNamesAreShownAsPlainText() {
        Json tables = mbtest::restaurant_tables();
        const std::string markup = "<span style='color:red;font-size:30pt'>Bar</span>";
        // Rows 1 and 2 of the table get the unusual names; the first category keeps its own and
        // serves as the ordinary case.
        tables["main_menu_categories"][1]["name"] = markup;
        tables["main_menu_categories"][2]["name"] = "מטבח חם";
        // Loaded after the changes, since tables is a copy in the test, and before the window asks
        // for the categories.
        server->load(tables);
        seed();
        auto w = open();
        QVERIFY(run(*w, [&] { w->button("📥 Load Main Categories")->click(); }, "load_categories"));
        QLabel* bar = nullptr;
        QLabel* hebrew = nullptr;
        for (auto* l : w->findChildren<QLabel*>()) {
            // A label left at Qt's default guesses from the text whether it is markup. Setting
            // plain text on each label rules the guess out, whatever name arrives.
            QCOMPARE(l->textFormat(), Qt::PlainText);
            if (l->text() == QString::fromStdString(markup)) bar = l;
            if (l->text() == QString::fromUtf8("מטבח חם")) hebrew = l;
        }
        QVERIFY(bar && hebrew);
        // Plain, the markup is as wide as its letters; read as markup it would be three letters in 30 pt.
        QVERIFY(bar->sizeHint().width() >= QFontMetrics(bar->font()).horizontalAdvance(QString::fromStdString(markup)));
        // Hebrew starts at the left like the other names.
        hebrew->resize(400, hebrew->sizeHint().height());
        const QImage shot = hebrew->grab().toImage();
        // Begins at the picture's width. If nothing dark were found it would stay there and fail
        // the check below, so an empty label does not pass.
        int first_ink = shot.width();
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (qGray(shot.pixel(x, y)) < 128) first_ink = std::min(first_ink, x);
        QVERIFY2(first_ink < 100, std::to_string(first_ink).c_str());
    }

    // The Tab key walks each page as it is laid out; Enter in a field saves; lists and texts read out
    // their content, not just their name.
    void keyboardAndScreenReaders() {
        seed();
        auto w = open();
        w->apply_discovery({{mb::DiscoveredPrinter("cups:Kitchen", "Kitchen", "cups")}, std::nullopt, {}});
        QVERIFY(run(*w, [&] { w->button("📥 Load Main Categories")->click(); }, "load_categories"));
        // Follows the focus chain once around and lists the names that Tab would stop at. The
        // chain belongs to the whole window, so widgets outside the page are passed over.
        auto walk = [](QWidget* page) {
            QStringList names;
            QWidget* first = nullptr;
            for (QWidget* at = page->nextInFocusChain(); at != first && names.size() < 200; at = at->nextInFocusChain()) {
                // Remembers where the round began. It cannot be set before the loop, whose
                // condition would then end it at once.
                if (!first) first = at;
                // Leaves out what Tab skips: widgets without Tab focus and disabled ones. Those
                // without a name could not be looked up below.
                if (page->isAncestorOf(at) && (at->focusPolicy() & Qt::TabFocus) && at->isEnabled() &&
                    !at->accessibleName().isEmpty())
                    names << at->accessibleName();
            }
            return names;
        };
        const QStringList settings = walk(w->tabs->widget(0));
        const auto at = [&](const QStringList& l, const char* name) { return l.indexOf(QString::fromUtf8(name)); };
        // Compares positions in the walk. The names are spread from the top of the page to its
        // Save button, so a group placed out of order shows up.
        QVERIFY2(at(settings, "Poll Interval (s)") < at(settings, "Open cash drawer after each print") &&
                     at(settings, "Open cash drawer after each print") < at(settings, "Type") &&
                     at(settings, "Baud") < at(settings, "💾 Save"),
                 qPrintable(settings.join(" | ")));
        const QStringList routing = walk(w->tabs->widget(1));
        // indexOf gives -1 for a name that is not there, which would pass as coming before any
        // other. Grill is therefore checked to be present first.
        QVERIFY2(at(routing, "Grill") >= 0 && at(routing, "Kitchen") < at(routing, "Grill") &&
                     at(routing, "Grill") < at(routing, "💾 Save Routing"),
                 qPrintable(routing.join(" | ")));

        QCOMPARE(w->printers_label->accessibleName(), QString("Printers"));
        // The name says what the text is, the description carries the text itself. Without it a
        // reader would announce "Printers" and none of them.
        QVERIFY(w->printers_label->accessibleDescription().contains("Kitchen"));
        QVERIFY(w->findChild<QLabel*>("help_text")->accessibleDescription().contains("Setup steps"));

        set_field(*w, "poll_seconds", "7");
        // The key goes straight to the field's widget, with no click on Save, so the value in the
        // file can come only from Enter.
        for (auto& [key, field] : w->vars)
            if (key == "poll_seconds") QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(mb::load_config()["poll_seconds"] == Json(7));
    }

    // Unsaved edits in the Settings form stay in the form: Refresh Printers asks with the saved settings.
    void refreshUsesTheSavedSettings() {
        seed(Json{{"poll_seconds", 5}});
        auto w = open();
        set_field(*w, "storefront_id", "NOPE");
        set_field(*w, "poll_seconds", "99");
        QVERIFY(run(*w, [&] { w->button("🔄 Refresh Printers")->click(); }, "refresh_printers"));
        // The edits are neither taken into memory nor written to the file. Using them here would
        // change the settings of the agent without a Save.
        QVERIFY(w->cfg->get("storefront_id") == Json("SF1"));
        QVERIFY(w->cfg->get("poll_seconds") == Json(5));
        QVERIFY(mb::load_config()["storefront_id"] == Json("SF1"));
    }

    // Start Listening pressed while the printers are still being looked for waits for them.
    void startDuringADiscoveryWaitsForItsPrinters() {
        mbtest::CupsServer cups;
        mbtest::JobListener kitchen;
        // The queue's device is the loopback listener, so the scan finds a real queue and the
        // private cupsd has a printer behind it.
        cups.add_queue("Kitchen_XP80", kitchen.uri());
        seed();
        // A slow scan, so Start is surely pressed while it runs.
        mbtest::TempDir bin;
        // Stands in for lpstat: it waits one second and then becomes the real program with the
        // same arguments, so the answer is right, only late.
        mbtest::write_file(bin / "lpstat", "#!/bin/sh\nsleep 1\nexec /usr/bin/lpstat \"$@\"\n");
        std::filesystem::permissions(bin / "lpstat", std::filesystem::perms::owner_all);
        const QByteArray path = qgetenv("PATH");
        // The folder goes to the front of PATH, where a program looked up by name is found first.
        // The old value stays behind it for everything else.
        qputenv("PATH", QByteArray::fromStdString(bin.path().string()) + ":" + path);
        App w;
        // The disabled button shows that the scan has begun; clicking Start earlier would not be
        // the case meant here.
        QTRY_VERIFY_WITH_TIMEOUT(!w.button("🔄 Refresh Printers")->isEnabled(), 5000);
        w.start_btn->click();
        // The click is remembered, not carried out: a watcher made now would not know the printers
        // the scan is about to find.
        QVERIFY(!w.worker);
        QVERIFY(view_lines(w).contains("ℹ️ Listening starts once the printer scan is done."));
        QTRY_VERIFY_WITH_TIMEOUT(w.worker != nullptr, 15000);
        qputenv("PATH", path);
        QCOMPARE(w.status_lbl->text(), QString("● Listening"));
        QVERIFY(std::any_of(w.discovered.begin(), w.discovered.end(),
                            [](const auto& p) { return p.key == "cups:Kitchen_XP80"; }));
        // The worker holds the scan's result itself, so its first bill can be routed to the queue.
        QCOMPARE(w.worker->discovered().count("cups:Kitchen_XP80"), std::size_t(1));
        w._stop();
    }

    void testEachMappedSendsOneTicketPerKey() {
        mbtest::CupsServer cups;
        mbtest::JobListener kitchen, counter;
        cups.add_queue("Kitchen_XP80", kitchen.uri());
        // Three settings but two destinations: the default and M1 share cups:Kitchen_XP80, and M2
        // names a printer that is not there, so its ticket goes to the manual connection.
        seed(Json{{"manual_kind", "Network"}, {"network_host", "127.0.0.1"}, {"network_port", counter.port()},
                  {"default_printer", "cups:Kitchen_XP80"},
                  {"category_printer_map", {{"M1", "cups:Kitchen_XP80"}, {"M2", "cups:Gone"}}}});
        auto w = open();
        QCOMPARE(w->default_combo->currentText(), QString("cups:Kitchen_XP80 | Kitchen_XP80"));
        QVERIFY(run(*w, [&] { w->button("🧪 Test Print to Each Mapped Printer")->click(); }, "test_each_mapped"));
        QVERIFY(view_lines(*w).contains("   ✓ Test ticket → Kitchen_XP80"));
        QVERIFY(view_lines(*w).contains("   ✓ Test ticket → manual"));
        // One box, where the operator clicked: what was sent where.
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Test prints"));
        QVERIFY2(boxes[0].text.contains("✓ Test ticket → Kitchen_XP80") && boxes[0].text.contains("TEST — do not prepare"),
                 qPrintable(boxes[0].text));
        const auto k = kitchen.wait_jobs(1), m = counter.wait_jobs(1);
        QCOMPARE(k.size(), std::size_t(1));
        QCOMPARE(m.size(), std::size_t(1));
        QVERIFY(printed_text(k[0]).find("Kitchen_XP80") != std::string::npos);
        QVERIFY(printed_text(m[0]).find("manual") != std::string::npos);
        // A test never reaches the grill as an order: marked at its top and its bottom.
        for (const std::string& text : {printed_text(k[0]), printed_text(m[0])}) {
            const auto first = text.find("TEST — do not prepare");
            // Within the first 40 characters, so the mark is at the head of the ticket; the search
            // for a second one starts behind it.
            QVERIFY2(first != std::string::npos && first < 40, text.c_str());
            QVERIFY(text.find("TEST — do not prepare", first + 1) != std::string::npos);
        }
        // Gives a wrong second ticket time to arrive. Counting at once could miss one that is
        // still on its way.
        QTest::qWait(300);
        QCOMPARE(kitchen.jobs().size(), std::size_t(1));  // the default shares its key: one ticket

        // Nothing mapped: "Nothing to test".
        Json none = mb::load_config();
        // Emptied in the file, in memory and in the list. The action saves the routing before it
        // tests, so a value left in one of them could come back.
        none["default_printer"] = "";
        none["category_printer_map"] = Json::object();
        mb::save_config(none);
        w->cfg->set("default_printer", "");
        w->cfg->set("category_printer_map", Json::object());
        w->default_combo->setCurrentIndex(-1);
        boxes.clear();
        w->_test_each_mapped();
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Nothing to test"));
        QCOMPARE(boxes[0].text, QString("No printers are mapped yet."));
    }

    void windowStaysResponsiveWhileTheBackendIsSlow() {
        seed();
        auto w = open();
        // Slowed only after open(), so the first discovery is not held up by it.
        server->set_delay(std::chrono::milliseconds(1500));
        QSignalSpy done(w.get(), &App::action_finished);
        w->button("📥 Load Main Categories")->click();
        // The button is off as long as its action runs, which keeps a second click from starting
        // the same request again.
        QVERIFY(!w->button("📥 Load Main Categories")->isEnabled());
        // While the backend thinks, the window keeps draining watcher lines.
        w->log_queue->put({"info", mb::activity_line("meanwhile")});
        // The limit of 1000 ms is shorter than the backend's 1500 ms. The line can show in time
        // only if the window goes on draining while the request is open.
        QTRY_VERIFY_WITH_TIMEOUT(view_lines(*w).contains("meanwhile"), 1000);
        // Still no action finished, so the line above did appear during the wait and not after it.
        QCOMPARE(done.count(), 0);
        QVERIFY(done.wait(10000));
        QVERIFY(w->button("📥 Load Main Categories")->isEnabled());
        QVERIFY(view_lines(*w).contains("📥 Loaded 3 main categories."));
    }

    void unwritableSettingsFileShowsAnError() {
        seed();
        auto w = open();
        // The settings path leads into a folder that does not exist.
        std::filesystem::remove(mb::CONFIG_PATH());
        // Writing through the link fails because the folder it leads to is missing. Unlike a
        // write-protected file, this holds for root too.
        std::filesystem::create_symlink("/nonexistent-mealbrook-folder/settings.json", mb::CONFIG_PATH());
        w->button("💾 Save")->click();
        // Removes the link itself, not what it points to, and so clears the way for later steps.
        std::filesystem::remove(mb::CONFIG_PATH());
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].kind, BoxKind::error);
        QCOMPARE(boxes[0].title, QString("Save failed"));
        QVERIFY(!view_lines(*w).contains("✅ Configuration saved."));
        const QStringList lines = view_lines(*w);
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("❌ Save failed: "); }));

        // Save Routing, and the test prints behind it, stop there too.
        mbtest::JobListener counter;
        // A printer that can be reached is set up in memory, so the only thing that keeps the test
        // prints back is the failed save.
        w->cfg->set("manual_kind", "Network");
        w->cfg->set("network_host", "127.0.0.1");
        w->cfg->set("network_port", counter.port());
        w->cfg->set("default_printer", "tcp:counter");
        boxes.clear();
        std::filesystem::create_symlink("/nonexistent-mealbrook-folder/settings.json", mb::CONFIG_PATH());
        QVERIFY(!w->_save_routing());
        // This button saves the routing first. The second box comes from that save, and no
        // "Nothing to test" or result box follows.
        w->button("🧪 Test Print to Each Mapped Printer")->click();
        std::filesystem::remove(mb::CONFIG_PATH());
        QCOMPARE(boxes.size(), std::size_t(2));
        QCOMPARE(boxes[0].title, QString("Save failed"));
        QCOMPARE(boxes[1].title, QString("Save failed"));
        const QStringList after = view_lines(*w);
        QVERIFY(!std::any_of(after.begin(), after.end(), [](const QString& l) { return l.startsWith("💾 Routing saved"); }));
        // Leaves time for a ticket sent by mistake to arrive before the printer is checked to have
        // got nothing.
        QTest::qWait(300);
        QVERIFY(counter.jobs().empty());
    }

    void fatalStartUpPrintsAndGivesOne() {
        int argc = 1;
        // Writable arrays, because argv is made of char pointers that are not const; the list ends
        // in a null pointer, as it does for main.
        char name[] = "mealbrook-printer-agent";
        char* argv[] = {name, nullptr};
        std::stringstream captured;
        // Standard output is led into the stream and put back before the first check, so the
        // test's own messages are not swallowed.
        auto* old = std::cout.rdbuf(captured.rdbuf());
        // The last argument throws as a failing start would. run_agent has to catch it and turn it
        // into an exit status, not let it out into the test.
        const int status = mb::ui::run_agent(argc, argv, {}, [] { throw std::runtime_error("display is gone"); });
        std::cout.rdbuf(old);
        QCOMPARE(status, 1);
        QCOMPARE(QString::fromStdString(captured.str()), QString("Fatal error: display is gone\n"));
        // The same reason goes to the console and into a box, for an agent started from the
        // desktop has no console to read.
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Mealbrook Printer Agent"));
        QCOMPARE(boxes[0].text, QString("display is gone"));
    }
};

// Supplies main with a QApplication, which the widgets need, and runs the slots in the order they
// are declared. The class has its Q_OBJECT in this source file, hence the moc output included
// below.
QTEST_MAIN(AppTest)
#include "app_test.moc"
