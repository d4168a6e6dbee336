// Takes screenshots of every tab (the Printouts tab with a printout in each state) and of the preview window, against the test backend with a demo
// restaurant. Run under a real X server (tools/screenshots.sh starts Xvfb): screenshots OUT_DIR
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QSystemTrayIcon>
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
#include "ui/tray.hpp"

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

    mb::ui::App::tray_for_tests = true;  // the tray's picture is drawn whether or not a tray host runs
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
    // The tray: its icon as the agent listens, the tooltip and the menu, side by side.
    w._start();
    for (int i = 0; i < 50 && !w.is_listening(); ++i) settle(100);
    w.update_tray();
    settle(300);
    {
        const QPixmap icon = w.tray->icon->icon().pixmap(48, 48);
        w.tray->menu->adjustSize();
        const QPixmap menu = w.tray->menu->grab();
        const QStringList tip = w.tray->look().tooltip.split('\n');
        const int width = std::max(16 + 48 + 24 + menu.width() + 16, 380);
        const int height = 40 + menu.height() + 24 + 18 * static_cast<int>(tip.size()) + 12;
        QImage img(width, height, QImage::Format_RGB32);
        img.fill(QColor("#E5E7EB"));
        QPainter p(&img);
        p.fillRect(0, 0, width, 64, QColor("#1F2937"));  // the panel the tray sits in
        p.drawPixmap(16, 8, icon);
        p.drawPixmap(16 + 48 + 24, 40, menu);
        p.setPen(QColor("#1F2937"));
        int y = 40 + menu.height() + 30;
        for (const QString& line : tip) {
            p.drawText(12, y, line);
            y += 18;
        }
        p.end();
        img.save(QString::fromStdString((out / "tray.png").string()));
    }
    w._stop();
    for (int i = 0; i < 100 && w.worker && w.worker->is_alive(); ++i) settle(100);
    return 0;
}
