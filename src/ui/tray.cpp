/*
 * Turns the agent's condition into what the tray shows. Two plain functions build the look and the
 * line on printers that are down, NoticeGate limits repeats by time, and Tray puts the results on
 * the icon and sends menu choices back to the window. Tray does not ask the gate or work out later
 * looks itself: its callers do both and pass in the result.
 */
#include "ui/tray.hpp"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include <algorithm>

#include "ui/app.hpp"
#include "ui/brand.hpp"

namespace mb::ui {

TrayLook tray_look(bool listening, std::optional<bool> instant, int problems, const QString& down) {
    TrayLook look;
    QStringList lines{"Mealbrook Printer Agent"};
    if (!listening) {
        look.state = TrayLook::State::idle;
        lines << "Not listening: bills are not printed";
    } else {
        look.state = TrayLook::State::listening;
        // An unset `instant` gives plain "Listening": only a known true or false says anything of
        // instant printing.
        lines << (instant == std::optional<bool>(false) ? "Listening (instant printing off: bills print at each poll)"
                  : instant == std::optional<bool>(true) ? "Listening, instant printing on"
                                                          : "Listening");
    }
    // A problem replaces the state but not the line above it, so an agent that is not listening
    // still says so under an amber dot.
    if (!down.isEmpty()) {
        look.state = TrayLook::State::problem;
        lines << down;
    }
    if (problems > 0) {
        look.state = TrayLook::State::problem;
        lines << badge_text(problems);
    }
    look.tooltip = lines.join("\n");
    return look;
}

QString down_summary(const std::vector<DownPrinter>& down) {
    if (down.empty()) return {};
    // With three down and only the second having `needs`, the second is named and the text ends
    // "(and 2 more)".
    const auto worst = std::find_if(down.begin(), down.end(), [](const DownPrinter& d) { return !d.needs.empty(); });
    const DownPrinter& d = worst != down.end() ? *worst : down.front();
    QString text = "⚠ " + QString::fromStdString(d.name) +
                   (d.needs.empty() ? QString(" printer not answering") : " printer: " + QString::fromStdString(d.needs));
    if (down.size() > 1) text += " (and " + QString::number(down.size() - 1) + " more)";
    return text;
}

// A refused call leaves the stored time alone, so the span runs from the last notice allowed: with
// ten minutes, one at 0 passes, one at 9 is refused and one at 10 passes.
bool NoticeGate::allow(const std::string& subject, std::chrono::steady_clock::time_point now) {
    auto it = last_.find(subject);
    if (it != last_.end() && now - it->second < quiet_) return false;
    last_[subject] = now;
    return true;
}

namespace {
// The brand mark with a dot in its corner: green listening, grey not, amber for a problem.
QIcon state_icon(TrayLook::State state) {
    QImage img = app_icon_image(64).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor dot = state == TrayLook::State::listening ? QColor("#10B981")
                       : state == TrayLook::State::problem ? QColor("#F59E0B")
                                                          : QColor("#9CA3AF");
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(dot);
    // On a 64-pixel image the dot spans 36 to 62, which leaves room for the outer half of the
    // 3-pixel white ring.
    p.drawEllipse(QRectF(img.width() - 28, img.height() - 28, 26, 26));
    p.end();
    return QIcon(QPixmap::fromImage(img));
}
}  // namespace

Tray::Tray(App& window) : QObject(&window), window_(window) {
    icon = new QSystemTrayIcon(this);
    menu = new QMenu(&window);
    open_action = menu->addAction("Open");
    listen_action = menu->addAction("Start Listening");
    printouts_action = menu->addAction("Printouts…");
    menu->addSeparator();
    quit_action = menu->addAction("Quit");
    icon->setContextMenu(menu);
    connect(open_action, &QAction::triggered, &window_, [this] { window_.bring_to_front(); });
    connect(listen_action, &QAction::triggered, &window_, [this] {
        if (window_.is_listening())
            window_._stop();
        else
            window_._start();
    });
    connect(printouts_action, &QAction::triggered, &window_, [this] { window_.show_printouts(); });
    connect(quit_action, &QAction::triggered, &window_, [this] { window_.quit_agent(); });
    connect(icon, &QSystemTrayIcon::messageClicked, &window_, [this] { window_.show_printouts(); });
    connect(icon, &QSystemTrayIcon::activated, &window_, [this](QSystemTrayIcon::ActivationReason why) {
        // Other reasons, such as the right click that opens the menu, must not raise the window.
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) window_.bring_to_front();
    });
    look_.state = TrayLook::State::problem;  // differs from the first look, so it is drawn
    // This already calls the window's is_listening(), so the window must be able to answer while
    // the tray is being built.
    show_look(tray_look(false, std::nullopt, 0, {}));
    icon->show();
}

Tray::~Tray() = default;

void Tray::show_look(const TrayLook& look) {
    if (look.state != look_.state) icon->setIcon(state_icon(look.state));
    look_ = look;
    icon->setToolTip(look.tooltip);
    // Asked of the window, since a problem look does not tell whether the agent listens.
    listen_action->setText(window_.is_listening() ? "Stop Listening" : "Start Listening");
}

void Tray::show_notice(const QString& title, const QString& text) {
    icon->showMessage(title, text, QSystemTrayIcon::Warning, 10000);
    Q_EMIT notice_shown(title, text);
}

}  // namespace mb::ui
