/*
 * Sends each message box and text question either to a replacement callback or to a modal Qt
 * dialog. The callback is looked up on each call, so setting an empty one brings the dialogs back.
 */
#include "ui/message_boxes.hpp"

#include <QInputDialog>
#include <QMessageBox>

namespace mb::ui {

namespace {
// Built on first use, so a hook can be set even during another file's static initialisation; the
// returned reference lets set_hook replace it in place.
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

namespace {
Questions::Hook& question_hook() {
    static Questions::Hook h;
    return h;
}
}  // namespace

void Questions::set_hook(Hook h) { question_hook() = std::move(h); }

std::optional<QString> Questions::ask_text(QWidget* parent, const QString& title, const QString& label) {
    if (question_hook()) return question_hook()(title, label);
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    // Cancelling gives nullopt, while OK on an empty field gives an empty string, which the caller
    // has to handle itself.
    if (!ok) return std::nullopt;
    return text;
}

}  // namespace mb::ui
