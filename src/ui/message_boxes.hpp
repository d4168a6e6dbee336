#pragma once
// Every message box of the window goes through here, so a test can answer it instead of a person.
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace mb::ui {

enum class BoxKind { information, warning, error };

struct BoxCall {
    BoxKind kind;
    QString title;
    QString text;
};

class MessageBoxes {
public:
    using Hook = std::function<void(const BoxCall&)>;
    // While a hook is set, boxes go to it and no modal box is shown.
    static void set_hook(Hook hook);
    static void show(QWidget* parent, BoxKind kind, const QString& title, const QString& text);
};

// A line of text asked of the operator (Reprint order…); a test answers through the hook instead.
class Questions {
public:
    using Hook = std::function<std::optional<QString>(const QString& title, const QString& label)>;
    static void set_hook(Hook hook);
    // Nothing when the operator cancels.
    static std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label);
};

}  // namespace mb::ui
