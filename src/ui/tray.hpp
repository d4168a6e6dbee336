#pragma once
// The agent's icon in the system tray: its state at a glance, a menu, and notices when a printer
// needs someone.
#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "watcher/printout_owner.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace mb::ui {

class App;

struct TrayLook {
    enum class State { idle, listening, problem };
    State state = State::idle;
    QString tooltip;
};
// `problems`: the printouts waiting or failed, as the header's badge counts them; `down`: the header's
// "⚠ Kitchen printer not answering", empty when every printer answers.
TrayLook tray_look(bool listening, std::optional<bool> instant, int problems, const QString& down);

// The header's word on printers that are down: one that needs someone before one that does not answer,
// "⚠ Kitchen printer: paper out — load a new paper roll", "⚠ Bar printer not answering (and 1 more)";
// empty when none is down.
QString down_summary(const std::vector<DownPrinter>& down);

// At most one notice per printer (or per subject without a printer) in each quiet span.
class NoticeGate {
public:
    explicit NoticeGate(std::chrono::steady_clock::duration quiet = std::chrono::minutes(10)) : quiet_(quiet) {}
    bool allow(const std::string& subject, std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::duration quiet_;
    std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

class Tray : public QObject {
    Q_OBJECT

public:
    explicit Tray(App& window);
    ~Tray() override;

    void show_look(const TrayLook& look);
    const TrayLook& look() const { return look_; }
    void show_notice(const QString& title, const QString& text);

    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;
    QAction* open_action = nullptr;
    QAction* listen_action = nullptr;  // "Start Listening" or "Stop Listening"
    QAction* printouts_action = nullptr;
    QAction* quit_action = nullptr;

Q_SIGNALS:
    void notice_shown(const QString& title, const QString& text);

private:
    App& window_;
    TrayLook look_;
};

}  // namespace mb::ui
