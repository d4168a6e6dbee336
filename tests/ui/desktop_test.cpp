// The agent as a desktop agent: the tray's states and menu, hiding to the tray while listening, notices,
// start at login from the Settings tab, and closing that always ends the program.
#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <thread>

#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "iso_time.hpp"
#include "printers/connection.hpp"
#include "restaurant.hpp"
#include "temp_dir.hpp"
#include "ui/app.hpp"
#include "ui/entry.hpp"
#include "ui/message_boxes.hpp"
#include "ui/tray.hpp"

using mb::Json;
using mb::ui::App;
using mb::ui::TrayLook;

class DesktopTest : public QObject {
    Q_OBJECT

    std::unique_ptr<mbtest::PostgrestServer> server;

    // The extra values are set last, so a case can override a default such as poll_seconds. The
    // App is given no settings when it is built, so this has to run before open.
    void seed(const Json& extra = Json::object()) {
        mb::Settings s;
        s.set("supabase_url", server->url());
        s.set("supabase_anon_key", server->apikey());
        s.set("storefront_id", "SF1");
        s.set("poll_seconds", 1);
        for (const auto& [k, v] : extra.items()) s.set(k, v);
        mb::save_config(s);
    }

    // The spy is attached after the constructor and waits for an action_finished sent from the
    // event loop. It ends the run with qFatal because QVERIFY returns without a value and so does
    // not fit a function that returns one.
    static std::unique_ptr<App> open() {
        auto w = std::make_unique<App>();
        QSignalSpy done(w.get(), &App::action_finished);
        if (!done.wait(15000)) qFatal("the first discovery did not finish");
        return w;
    }

    // qWait keeps the event loop running between looks, so queued work can go on. On a timeout it
    // returns false and leaves the failing to the caller's QVERIFY.
    static bool listening_soon(App& w) {
        w._start();
        QDeadlineTimer deadline(10000);
        while (!w.is_listening() && !deadline.hasExpired()) QTest::qWait(20);
        return w.is_listening();
    }

private Q_SLOTS:
    void init() {
        server = std::make_unique<mbtest::PostgrestServer>();
        server->load(mbtest::restaurant_tables());
        // An empty hook receives the message box calls, so that no case stops at a dialog.
        mb::ui::MessageBoxes::set_hook([](const mb::ui::BoxCall&) {});
        std::filesystem::remove(mb::CONFIG_PATH());
        // Each case starts with no printouts of an earlier one (the tray would show them as a problem).
        const auto journal = mb::default_journal_path();
        // SQLite keeps recent writes in the -wal file and its index in -shm, so both go together
        // with the database. Removing a file that is not there is no error.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(journal.string() + suffix);
        App::tray_for_tests = true;
    }
    // Qt Test calls this after a failed case too, so the next one does not inherit the hook or the
    // tray switch.
    void cleanup() {
        App::tray_for_tests = false;
        mb::ui::MessageBoxes::set_hook({});
        server.reset();
    }

    void trayLookSaysTheStateAtAGlance() {
        struct Case {
            bool listening;
            std::optional<bool> instant;
            int problems;
            QString down;
            TrayLook::State state;
            QStringList lines;  // the tooltip below its title, line by line, exactly
        };
        const Case cases[] = {
            {false, std::nullopt, 0, "", TrayLook::State::idle, {"Not listening: bills are not printed"}},
            // Not known yet is neither on nor off.
            {true, std::nullopt, 0, "", TrayLook::State::listening, {"Listening"}},
            {true, true, 0, "", TrayLook::State::listening, {"Listening, instant printing on"}},
            {true, false, 0, "", TrayLook::State::listening, {"Listening (instant printing off: bills print at each poll)"}},
            {true, true, 2, "", TrayLook::State::problem, {"Listening, instant printing on", "⚠ 2 printouts waiting"}},
            {true, true, 0, "⚠ Kitchen printer not answering", TrayLook::State::problem,
             {"Listening, instant printing on", "⚠ Kitchen printer not answering"}},
            {false, std::nullopt, 1, "", TrayLook::State::problem, {"Not listening: bills are not printed", "⚠ 1 printout waiting"}},
        };
        for (const Case& c : cases) {
            const TrayLook look = mb::ui::tray_look(c.listening, c.instant, c.problems, c.down);
            QCOMPARE(look.state, c.state);
            QCOMPARE(look.tooltip, (QStringList{"Mealbrook Printer Agent"} + c.lines).join("\n"));
        }
    }

    // The header and the tray name the worst printer: one that needs someone before one that does not answer.
    void downSummaryNamesWhatAPrinterNeeds() {
        using mb::DownPrinter;
        const std::pair<std::vector<DownPrinter>, QString> cases[] = {
            {{}, ""},
            {{{"Bar", "Connection refused", ""}}, "⚠ Bar printer not answering"},
            {{{"Kitchen", "…", "paper out — load a new paper roll"}}, "⚠ Kitchen printer: paper out — load a new paper roll"},
            {{{"Bar", "Connection refused", ""}, {"Kitchen", "…", "cover open — close the cover"}},
             "⚠ Kitchen printer: cover open — close the cover (and 1 more)"},
        };
        for (const auto& [down, said] : cases) QCOMPARE(mb::ui::down_summary(down), said);
    }

    void noticesAreOnePerPrinterInTenMinutes() {
        mb::ui::NoticeGate gate;
        // The times are passed in, so ten minutes pass without waiting and the result does not
        // depend on the clock.
        const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        QVERIFY(gate.allow("Kitchen", t0));
        QVERIFY(!gate.allow("Kitchen", t0 + std::chrono::minutes(9)));
        QVERIFY(gate.allow("Bar", t0 + std::chrono::minutes(1)));
        // Exactly ten minutes is enough. The refused try at minute 9 did not restart the count, or
        // only one minute would have passed here.
        QVERIFY(gate.allow("Kitchen", t0 + std::chrono::minutes(10)));
    }

    // While listening, closing hides the window (saying so once); the menu opens it, stops and starts
    // listening, and Quit ends the agent. Not listening, closing ends it as without a tray.
    void closingHidesToTheTrayWhileListening() {
        seed();
        auto w = open();
        QVERIFY(w->tray);
        w->show();
        QSignalSpy closed(w.get(), &App::closed);
        QSignalSpy notices(w->tray, &mb::ui::Tray::notice_shown);
        QVERIFY(listening_soon(*w));
        QCOMPARE(w->tray->look().state, TrayLook::State::listening);
        QCOMPARE(w->tray->listen_action->text(), QString("Stop Listening"));

        // The second round proves that hiding again gives no second notice: the count after both
        // is still 1.
        for (int i = 0; i < 2; ++i) {
            w->close();
            QVERIFY(!w->isVisible());
            QCOMPARE(closed.count(), 0);
            QVERIFY(w->is_listening());
            w->tray->open_action->trigger();
            QVERIFY(w->isVisible());
        }
        QCOMPARE(notices.count(), 1);
        QVERIFY(notices.at(0).at(1).toString().contains("Bills go on printing"));

        // Listening counts as off at once, while the worker may live on for a while; the same
        // action starts it again only after the worker has ended.
        w->tray->listen_action->trigger();
        QVERIFY(!w->is_listening());
        QCOMPARE(w->tray->look().state, TrayLook::State::idle);
        QCOMPARE(w->tray->listen_action->text(), QString("Start Listening"));
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker->is_alive(), 10000);  // the stop finishes the order in hand first
        w->tray->listen_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(w->is_listening(), 10000);

        // Unlike close, Quit emits closed at once even while listening. The worker is sure to have
        // ended only after finish_listening returns.
        w->tray->quit_action->trigger();
        QCOMPARE(closed.count(), 1);
        w->finish_listening();
        QVERIFY(!w->worker->is_alive());

        auto idle = open();
        idle->show();
        QSignalSpy idle_closed(idle.get(), &App::closed);
        idle->close();
        QCOMPARE(idle_closed.count(), 1);
    }

    // A printer that does not answer: one notice for it, the tray turns to a problem, and clicking the
    // notice opens the Printouts tab. With notices off, none.
    void aPrinterThatDoesNotAnswerGivesOneNotice() {
        int port = 0;
        {
            mbtest::JobListener gone;
            port = gone.port();
        }
        seed(Json{{"manual_kind", "Network"}, {"network_host", "127.0.0.1"}, {"network_port", port},
                  {"default_printer", "tcp:counter"}});
        const double wake = mb::printer_wake_seconds();
        mb::set_printer_wake_seconds(0.5);
        auto w = open();
        QSignalSpy notices(w->tray, &mb::ui::Tray::notice_shown);
        QVERIFY(listening_soon(*w));
        server->insert("orders", mbtest::restaurant_order("O1", mbtest::iso_utc()));
        auto down_notices = [&] {
            int n = 0;
            for (const auto& args : notices) n += args.at(0).toString() == "Printer not answering" ? 1 : 0;
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(down_notices() == 1, 15000);
        QVERIFY(notices.last().at(1).toString().contains("is not answering"));
        server->insert("orders", mbtest::restaurant_order("O2", mbtest::iso_utc()));
        // Hidden in the tray, the window still tells the tray what waits.
        w->close();
        QVERIFY(!w->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(w->tray->look().tooltip.contains("waiting"), 10000);
        QCOMPARE(w->tray->look().state, TrayLook::State::problem);
        QVERIFY(w->tray->look().tooltip.contains("not answering"));
        QTest::qWait(2500);  // O2 meets the same printer down: no second notice for it
        QCOMPARE(down_notices(), 1);

        w->tabs->setCurrentIndex(0);
        Q_EMIT w->tray->icon->messageClicked();
        QCOMPARE(w->tabs->currentWidget(), w->printouts_page);

        const int before = static_cast<int>(notices.count());
        w->cfg->set("notices", false);
        w->on_notice(mb::Notice{"failover", "Bar", "Bar did not take a printout"});
        QCOMPARE(static_cast<int>(notices.count()), before);
        w->cfg->set("notices", true);
        w->on_notice(mb::Notice{"failover", "Bar", "Bar did not take a printout"});
        QCOMPARE(static_cast<int>(notices.count()), before + 1);
        w->_stop();
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker->is_alive(), 10000);
        mb::set_printer_wake_seconds(wake);
    }

    // "Start when I log in" writes this agent's autostart entry as soon as it is ticked and removes it when
    // it is unticked, saving that setting alone: what else was typed and not saved stays as typed.
    void startAtLoginFollowsTheBox() {
        mbtest::TempDir config;
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        seed();
        auto w = open();
        QCheckBox* box = nullptr;
        for (auto* b : w->findChildren<QCheckBox*>())
            if (b->text() == "Start when I log in") box = b;
        QVERIFY(box);
        QCOMPARE(box->accessibleName(), box->text());
        const auto entry = config / "autostart/mealbrook-printer-agent.desktop";
        QLineEdit* every = nullptr;
        for (auto& [key, field] : w->vars)
            if (key == "poll_seconds") every = qobject_cast<QLineEdit*>(field);
        QVERIFY(every);
        every->setText("9");
        box->click();
        QVERIFY(std::filesystem::exists(entry));
        QVERIFY(mbtest::read_file(entry).find("--listen --minimized") != std::string::npos);
        QVERIFY(mb::load_config().value("start_at_login", Json()) == Json(true));
        QCOMPARE(every->text(), QString("9"));
        QVERIFY2(mb::load_config().value("poll_seconds", Json()) != Json(9), "saved what was not asked");
        box->click();
        QVERIFY(!std::filesystem::exists(entry));
        QVERIFY(mb::load_config().value("start_at_login", Json()) == Json(false));
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // The log view's font places Yoruba's tone marks over their letters, as the printouts' fonts do.
    void theLogViewHasAFontWithTheMarks() {
        seed();
        auto w = open();
        auto* version = w->findChild<QLabel*>("version");
        QVERIFY(version && version->text().startsWith(QString("Version ") + mb::agent_version()));
        // QFontInfo tells which font is really in use, where QFont would only repeat the one asked
        // for; a substitute font therefore fails here.
        const QFontInfo info(w->log_widget->font());
        QCOMPARE(info.family(), QString("Noto Sans Mono"));
        const QFontMetrics fm(w->log_widget->font());
        for (char32_t mark : {U'\u0300', U'\u0301', U'\u0323'}) QVERIFY(fm.inFontUcs4(mark));
    }

    // Start, Stop, then close, again and again while the computer is busy and a preview window is open:
    // every close ends the event loop within 2 s.
    void closingAlwaysEndsTheLoop() {
        // With no tray to hide in, each close has to end the program.
        App::tray_for_tests = false;
        seed();
        // Every core kept busy for the whole test.
        struct Load {
            std::atomic<bool> busy{true};
            std::vector<std::thread> threads;
            Load() {
                // hardware_concurrency may return 0 when the number is not known, so at least two
                // threads run.
                for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
                    threads.emplace_back([this] {
                        volatile unsigned long n = 0;
                        while (busy) n = n + 1;
                    });
            }
            // The flag is cleared before the joins, or they would wait for ever. As load is a
            // local object, this also happens when a check fails and returns early.
            ~Load() {
                busy = false;
                for (auto& t : threads) t.join();
            }
        } load;
        for (int round = 0; round < 8; ++round) {
            auto* w = new App;
            QSignalSpy done(w, &App::action_finished);
            QVERIFY(done.wait(15000));
            w->show();
            QVERIFY(listening_soon(*w));
            if (round % 2 == 0) {
                w->button("🔍 Preview Sample")->click();
                QTRY_VERIFY_WITH_TIMEOUT(!w->preview_windows.empty(), 10000);
            }
            // The worker is not waited for here, so the close can arrive while it is still
            // finishing.
            w->_stop();
            mb::ui::end_loop_when_closed(*w);
            // The close comes at a different moment from round to round: at once in rounds 0, 3
            // and 6, otherwise after 50 ms times the round, such as 350 ms in round 7.
            QTimer::singleShot(round % 3 == 0 ? 0 : 50 * round, w, [w] { w->close(); });
            QTimer guard;
            guard.setSingleShot(true);
            // If the close does not end the loop, the guard does so after 5 s with status 7, so
            // the case fails instead of hanging.
            QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
            guard.start(5000);
            QElapsedTimer took;
            took.start();
            const int status = QCoreApplication::exec();
            guard.stop();
            QCOMPARE(status, 0);
            // The clock starts before the delayed close, so the limit grows with the delay: 2350
            // ms in round 7.
            QVERIFY2(took.elapsed() < 2000 + 50 * round, qPrintable(QString::number(took.elapsed())));
            // The worker is finished before the window is deleted.
            w->finish_listening();
            for (auto& p : w->preview_windows)
                if (p) p->close();
            delete w;
        }
    }
};

QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
