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
    const QMessageBox::Icon icon = kind == BoxKind::information ? QMessageBox::Information
                                   : kind == BoxKind::warning      ? QMessageBox::Warning
                                                                   : QMessageBox::Critical;
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);  // messages carry names and errors from outside
    box.exec();
}

}  // namespace mb::ui
