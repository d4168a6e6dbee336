// Takes screenshots of every tab (the Printouts tab with a printout in each state) and of the preview window, against the test backend with a demo
// restaurant. Run under a real X server (tools/screenshots.sh starts Xvfb): screenshots OUT_DIR
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>

#include <cstdlib>
#include <filesystem>

#include "cups_server.hpp"
#include "loopback_listener.hpp"
#include "postgrest_server.hpp"
#include "printout_rows.hpp"
#include "restaurant.hpp"
#include "ui/app.hpp"
#include "ui/message_boxes.hpp"

namespace {
void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    QApplication app(argc, argv);
    mbtest::CupsServer cups;
    mbtest::JobListener kitchen, bar, front;
    cups.add_queue("Kitchen_XP80", kitchen.uri());
    cups.add_queue("Bar_58", bar.uri());
    cups.add_queue("Front_Desk", front.uri());
    mbtest::PostgrestServer server;
    server.load(mbtest::restaurant_tables());
    mb::ui::MessageBoxes::set_hook([](const mb::ui::BoxCall&) {});

    mb::Settings seed;
    seed.set("supabase_url", server.url());
    seed.set("supabase_anon_key", server.apikey());
    seed.set("storefront_id", "SF1");
    seed.set("default_printer", "cups:Front_Desk");
    seed.set("category_printer_map", mb::Json{{"M1", "cups:Kitchen_XP80"}, {"M2", "cups:Bar_58"}});
    mb::save_config(seed);
    // A failed, a waiting, a failed-over and a reprinted printout for the Printouts tab.
    mbtest::seed_printout_states(*mb::Journal::open(mb::default_journal_path()).journal, "cups:Front_Desk");

    mb::ui::App w;
    w.show();
    QSignalSpy done(&w, &mb::ui::App::action_finished);
    done.wait(10000);  // the first discovery
    w._refresh_categories();
    done.wait(10000);
    w._log("⚠ A sample warning line", "warn");
    w._log("❌ A sample error line", "error");
    auto shoot = [&](int tab, const char* name) {
        w.tabs->setCurrentIndex(tab);
        settle(300);
        w.grab().save(QString::fromStdString((out / name).string()));
    };
    shoot(0, "settings.png");
    shoot(1, "printers-routing.png");
    shoot(2, "activity-log.png");
    shoot(3, "printouts.png");
    shoot(4, "help.png");
    w._preview_sample();
    done.wait(10000);
    settle(300);
    if (!w.preview_windows.empty() && w.preview_windows.back())
        w.preview_windows.back()->grab().save(QString::fromStdString((out / "preview.png").string()));
    return 0;
}
