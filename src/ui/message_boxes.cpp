#include "ui/message_boxes.hpp"

#include <QMessageBox>

namespace mb::ui {

namespace {
MessageBoxes::Hook& hook() {
    static MessageBoxes::Hook h;
    return h;
}
}  // namespace

void MessageBoxes::set_hook(Hook h) { hook() = std::move(h); }

void MessageBoxes::show(QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
    if (hook()) {
        hook()(BoxCall{kind, title, text});
        return;
    }
    switch (kind) {
        case BoxKind::information: QMessageBox::information(parent, title, text); break;
        case BoxKind::warning: QMessageBox::warning(parent, title, text); break;
        case BoxKind::error: QMessageBox::critical(parent, title, text); break;
    }
}

}  // namespace mb::ui
