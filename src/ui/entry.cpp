#include "ui/entry.hpp"

#include <QApplication>

#include <cstdio>
#include <iostream>
#include <memory>

#include "ui/app.hpp"
#include "ui/message_boxes.hpp"

namespace mb::ui {

int run_agent(int& argc, char** argv, const std::function<void()>& before_window, bool listen) {
    std::unique_ptr<QApplication> own;
    try {
        if (!QApplication::instance()) own = std::make_unique<QApplication>(argc, argv);
        if (before_window) before_window();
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
