#include "ui/entry.hpp"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "ui/app.hpp"
#include "ui/message_boxes.hpp"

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

int run_agent(int& argc, char** argv, const std::function<void()>& before_window, bool listen) {
    std::unique_ptr<QApplication> own;
    try {
        if (!QApplication::instance()) own = std::make_unique<QApplication>(argc, argv);
        if (before_window) before_window();
        FirstPaint first_paint;
        if (std::getenv("MEALBROOK_REPORT_FIRST_PAINT")) QApplication::instance()->installEventFilter(&first_paint);
        App window;
        if (listen) window.listen_after_discovery();
        window.show();
        return own ? own->exec() : 0;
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
