#include "ui/entry.hpp"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QPixmap>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "core/platform.hpp"
#include "core/stop_signals.hpp"
#include "ui/app.hpp"
#include "ui/brand.hpp"
#include "ui/message_boxes.hpp"
#include "ui/single_instance.hpp"

namespace mb::ui {

namespace {
// For the start-up measurement: with MEALBROOK_REPORT_FIRST_PAINT set, the moment the window's first
// paint is done goes to stderr as milliseconds since the epoch.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, [] {
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                std::fprintf(stderr, "first paint at %lld\n",
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
                std::fflush(stderr);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};
}  // namespace

void end_loop_when_closed(App& window) {
    // A window hidden in the tray is not an end; the agent ends when its window really closes.
    QApplication::setQuitOnLastWindowClosed(false);
    // Not quit(): Qt lets any open window refuse a quit (the one closing refuses a second close), and a
    // refused quit left the process running with no window.
    QObject::connect(&window, &App::closed, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
}

int run_agent(int& argc, char** argv, const CommandLine& command, const std::function<void()>& before_window) {
    std::optional<StopSignals> signals;
    std::unique_ptr<QApplication> own;
    try {
        if (!QApplication::instance()) {
            // Qt would abort with advice about reinstalling; a server wants the way out instead.
            if (!has_display())
                throw std::runtime_error("no display to open the window on; run with --headless on a server");
            // Taken first: a stop during the start-up must still end cleanly.
            signals.emplace();
            own = std::make_unique<QApplication>(argc, argv);
            QApplication::setApplicationName("mealbrook-printer-agent");
            QApplication::setApplicationVersion(agent_version());
            QApplication::setDesktopFileName("mealbrook-printer-agent");
            QApplication::setWindowIcon(QIcon(QPixmap::fromImage(app_icon_image(256))));
        }
        if (before_window) before_window();
        FirstPaint first_paint;
        if (std::getenv("MEALBROOK_REPORT_FIRST_PAINT")) QApplication::instance()->installEventFilter(&first_paint);
        // Never destroyed: destroying the window or the application would wait for actions still
        // talking to a slow backend, and the process ends right after anyway.
        if (!own) {
            App window;
            if (command.listen) window.listen_after_discovery();
            window.show();
            return 0;
        }
        auto* instance = new SingleInstance(CONFIG_PATH());
        bool handed = false;
        if (!instance->claim(command.listen ? Request::listen : Request::show, handed)) {
            if (handed) {
                std::cout << "Mealbrook Printer Agent is already open for " << CONFIG_PATH().string()
                          << (command.listen ? "; it was asked to listen." : "; its window was brought to the front.")
                          << std::endl;
                return 0;
            }
            throw std::runtime_error("another Mealbrook Printer Agent holds " + CONFIG_PATH().string() +
                                     " but does not answer; end it, or wait for it to end, and start again");
        }
        auto* window = new App;
        instance->on_request = [window](Request r) {
            window->bring_to_front();
            if (r == Request::listen) window->listen_after_discovery_or_now();
        };
        if (command.listen) window->listen_after_discovery();
        end_loop_when_closed(*window);
        QTimer signals_seen;
        QObject::connect(&signals_seen, &QTimer::timeout, window, [window] {
            if (StopSignals::seen()) window->quit_agent();
        });
        signals_seen.start(200);
        if (!(command.minimized && window->tray)) window->show();
        const int status = own->exec();
        signals_seen.stop();
        window->finish_listening();
        (void)own.release();
        return status;
    } catch (const std::exception& e) {
        std::cout << "Fatal error: " << e.what() << std::endl;
        try {
            if (QApplication::instance())
                MessageBoxes::show(nullptr, BoxKind::error, "Mealbrook Printer Agent", QString::fromUtf8(e.what()));
        } catch (...) {
        }
        return 1;
    }
}

}  // namespace mb::ui
