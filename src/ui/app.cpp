/*
 * Runs the main window: loads the settings, builds the tabs, shows the activity log and keeps the
 * header, the tray icon and the list of agents in step with the watcher. A timer that re-arms
 * itself drains the log queue, notices a watcher that ended by itself and refreshes the status
 * shown. The settings come before the widgets, because the log tab writes a load problem as it is
 * built. Closing the window may just hide it, and quitting sets a flag first so that the close
 * goes through. Saving writes chosen keys and then takes the merged record back into the shared
 * settings.
 */
#include "ui/app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

#include "core/command_line.hpp"
#include "core/login_start.hpp"
#include "core/platform.hpp"
#include "core/stop_signals.hpp"
#include "ui/brand.hpp"
#include "ui/message_boxes.hpp"
#include "ui/tray.hpp"

namespace mb::ui {

QString option_label(const DiscoveredPrinter& p) { return QString::fromStdString(p.key + " | " + p.name); }

App::App() {
    setWindowTitle("Mealbrook Printer Agent v7");
    resize(1000, 780);
    setMinimumSize(880, 660);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, BRAND_LIGHT_BG);
    setPalette(pal);

    // The problem must be stored before _build_ui, since _build_logs writes it to the activity
    // log, and the queue must exist before the first _drain_log reads it.
    ConfigLoadResult loaded = load_config_checked();
    cfg = std::make_shared<Settings>(std::move(loaded.record));
    if (loaded.problem) load_problem_ = *loaded.problem;
    log_queue = std::make_shared<LogQueue>();

    // The pass over the labels that follows reaches those that exist by then. A label created
    // later keeps Qt's automatic detection of markup unless it sets its own text format.
    _build_ui();
    // Names from the backend, the settings or the system are shown as they are, never read as markup.
    for (auto* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);

    notice_gate_ = std::make_unique<NoticeGate>();
    // The tray stays null on a desktop without a system tray, so its users here check it first.
    // closeEvent then lets the window close instead of hiding it, as there would be no icon to
    // bring it back.
    if (tray_for_tests || QSystemTrayIcon::isSystemTrayAvailable()) tray = new Tray(*this);

    // Both calls run from the event loop, after construction is over. _drain_log schedules its own
    // next round; the printer scan is started here once.
    QTimer::singleShot(200, this, &App::_drain_log);
    QTimer::singleShot(400, this, [this] { _refresh_printers(); });
}

App::~App() {
    // A window that goes (in tests; the program never destroys it) leaves no watcher listening.
    if (worker) worker->stop();
}

// The pool is allocated on first use and not destroyed, so the exit does not run the destructor of
// QThreadPool, which waits for running tasks. At most 16 actions run at once and further ones
// queue.
QThreadPool* App::action_pool() {
    static QThreadPool* const pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(16);
        return p;
    }();
    return pool;
}

// The window hides when no quit is under way, there is a tray icon, the watcher is listening and
// no stop signal was seen. Otherwise the base class decides, and closed() is emitted just for an
// accepted event, so a refused close is not announced.
void App::closeEvent(QCloseEvent* event) {
    // While bills are printed, closing puts the window out of the way; Quit in the tray ends the agent.
    if (!quitting_ && tray && is_listening() && !StopSignals::seen()) {
        event->ignore();
        hide();
        // The notice comes with the first hiding; later ones pass without it.
        if (!hide_noticed_) {
            hide_noticed_ = true;
            tray->show_notice("Mealbrook Printer Agent is still printing",
                              "Bills go on printing while the window is closed. Open it again from this icon; "
                              "Quit there ends the agent.");
        }
        return;
    }
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) Q_EMIT closed();
}

// The flag has to be set before close(), because closeEvent reads it during that call. When
// close() returns false the window stayed, and the flag is taken back so that a later click on the
// window's close button can hide it again.
void App::quit_agent() {
    quitting_ = true;
    if (!close()) quitting_ = false;
}

void App::listen_after_discovery_or_now() {
    if (is_listening()) return;
    // Before the first scan the watcher would know no printer; _start itself waits for a scan in progress.
    if (!discovered_once_)
        listen_after_discovery();
    else
        _start();
}

// showNormal() comes first because show() alone leaves a minimized window minimized. raise() puts
// it above other windows and activateWindow() asks for the keyboard focus.
void App::bring_to_front() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void App::show_printouts() {
    bring_to_front();
    tabs->setCurrentWidget(printouts_page);
}

void App::update_tray() {
    if (!tray) return;
    const bool listening = is_listening();
    QStringList trouble;
    // Empty texts are dropped before joining, so a single trouble gives one line without a stray
    // line break. The worker is asked about instant printing just while listening; otherwise the
    // tray gets no value for it.
    for (const QString& t : {backend_text(), down_text()})
        if (!t.isEmpty()) trouble << t;
    tray->show_look(tray_look(listening, listening && worker ? worker->instant_printing() : std::nullopt,
                              badge_problems_, trouble.join("\n")));
}

// An empty result means that there is nothing to report, either because the backend answers or
// because nobody is listening. Callers test for emptiness instead of asking the worker again.
QString App::backend_text() const {
    if (!worker || !is_listening()) return {};
    const auto since = worker->backend_down_since();
    return since ? "⚠ Backend not answering since " + QString::fromStdString(format_local_time(*since, "%H:%M"))
                 : QString();
}

// _drain_log calls this in each of its rounds, so it returns early when the label already has the
// text, which spares the style sheet and the tray needless updates. When not listening it
// refreshes the list of agents and leaves the status label as it is.
void App::show_listening_state() {
    show_listening_agents();
    if (!is_listening()) return;
    const QString trouble = backend_text();
    // Another agent prints for this storefront: this one only waits to take over.
    const bool standby = worker && worker->standing_by();
    // Standing by takes precedence over backend trouble in the wording. The colour follows from
    // which of the three texts is chosen, so comparing the text alone is enough to notice a
    // change.
    const QString text = standby ? QString("⏸ Standing by") : trouble.isEmpty() ? QString("● Listening") : trouble;
    if (status_lbl->text() == text) return;
    _set_status(text, trouble.isEmpty() && !standby ? LISTENING_COLOR : BRAND_ACCENT);
    update_tray();
}

void App::show_listening_agents() {
    if (!agents_lbl) return;
    QString text;
    const std::vector<ListeningAgent> agents = worker && is_listening() ? worker->listening_agents() : std::vector<ListeningAgent>{};
    if (!agents.empty()) {
        QStringList lines;
        for (const ListeningAgent& a : agents) lines << QString::fromStdString(agent_line(a));
        text = lines.join("\n");
    } else {
        // An empty list has two meanings, told apart by is_listening(): the agents are unknown
        // although the watcher runs, or there is no watcher to ask.
        text = is_listening() ? "Not known: the backend's Realtime does not show them (see the Activity Log)."
                              : "Shown while listening.";
    }
    if (agents_lbl->text() == text) return;
    agents_lbl->setText(text);
    agents_lbl->setAccessibleName(text);
}

// The gate limits notices by subject: the printer's name, or the kind where no printer is named.
// For a printer "Bar", printer_needs and overdue share the subject "Bar", while printer_back uses
// "Bar back"; instant_off without a printer uses "instant_off". Notices switched off in the
// settings are dropped before the gate sees them.
void App::on_notice(const Notice& n) {
    if (!tray || !cfg->typed().notices) return;
    // A printer back after it needed someone is news of its own, not one more word on the same trouble.
    const std::string subject = n.printer.empty() ? n.kind : n.kind == "printer_back" ? n.printer + " back" : n.printer;
    if (!notice_gate_->allow(subject, std::chrono::steady_clock::now())) return;
    // A kind without a branch falls through to "Printer not answering", so a new kind needs a line
    // here to get a title of its own.
    const char* title = n.kind == "failover"        ? "Printout sent to the default printer"
                        : n.kind == "tries_ended"   ? "A printout was not printed"
                        : n.kind == "instant_off"   ? "Instant printing is off"
                        : n.kind == "printer_needs" ? "Printer needs attention"
                        : n.kind == "printer_back"  ? "Printer printing again"
                        : n.kind == "overdue"       ? "A printout is not on paper"
                        : n.kind == "standby"       ? "Standing by"
                        : n.kind == "took_over"     ? "This agent prints now"
                                                    : "Printer not answering";
    tray->show_notice(title, QString::fromStdString(n.text));
}

// Blocks the caller while the worker winds up. stop_requested_ is set before stop(), so that
// _drain_log does not take the ended worker for one that ended by itself.
void App::finish_listening() {
    if (!worker || !worker->is_alive()) return;
    stop_requested_ = true;
    worker->stop();
    // The worker bounds the order in hand itself; this only keeps a stuck one from holding the exit.
    worker->wait_ended(PrinterWorker::STOP_GRACE + std::chrono::seconds(5));
}

// Header and footer are built into members first and placed around the tabs afterwards. The
// stretch factor of 1 gives spare height to the middle. The tabs stand in the order of the _build_
// calls, so the Settings tab must be built first to be the one at index 0.
void App::_build_ui() {
    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _build_header();
    _build_footer();
    tabs = new QTabWidget(central);
    tabs->setAccessibleName("Tabs");
    auto* middle = new QWidget(central);
    auto* mid = new QVBoxLayout(middle);
    mid->setContentsMargins(10, 10, 10, 10);
    mid->addWidget(tabs);
    outer->addWidget(header_);
    outer->addWidget(middle, 1);
    outer->addWidget(footer_);
    setCentralWidget(central);

    _build_settings(tabs);
    _build_routing(tabs);
    _build_logs(tabs);
    _build_printouts(tabs);
    _build_help(tabs);
    tabs->setCurrentIndex(0);
}

void App::_build_header() {
    header_ = new QWidget(this);
    header_->setObjectName("header");
    header_->setFixedHeight(80);
    // The attribute has the style sheet's background painted on this container, and the #header
    // selector keeps the rule from passing on to the child widgets.
    header_->setAttribute(Qt::WA_StyledBackground, true);
    header_->setStyleSheet("#header { background: " + css(BRAND_DARK) + "; }");
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // Drawn from the master at the screen's scale, so a scaled screen shows it sharp.
    const qreal scale = devicePixelRatioF();
    // At a screen scale of 1.5 the logo is asked for at 84 pixels (56 × 1.5). The pixel ratio of
    // 1.5 then makes Qt lay it out at its unscaled size, so the extra pixels add sharpness and not
    // size.
    _logo_img = make_logo(qRound(56 * scale));
    _logo_img.setDevicePixelRatio(scale);
    auto* mark = new QLabel(header_);
    mark->setObjectName("brand_mark");
    mark->setPixmap(QPixmap::fromImage(_logo_img));
    mark->setContentsMargins(18, 12, 18, 12);
    mark->setAccessibleName("Mealbrook");
    row->addWidget(mark);

    auto* tagline = new QLabel("Printer Agent · Multi-printer split routing", header_);
    tagline->setFont(brand_font("Helvetica", 10));
    tagline->setStyleSheet("color: " + css(BRAND_ACCENT) + ";");
    tagline->setContentsMargins(4, 0, 4, 0);
    tagline->setAccessibleName(tagline->text());
    row->addWidget(tagline);
    row->addStretch(1);

    // Opens the Printouts tab; shown only while a printout waits or failed.
    badge = new QPushButton(header_);
    badge->setObjectName("printouts_badge");
    badge->setFlat(true);
    badge->setCursor(Qt::PointingHandCursor);
    badge->setFont(brand_font("Helvetica", 11, true));
    badge->setStyleSheet("QPushButton { color: #FBBF24; border: none; padding: 0 12px; }");
    badge->setVisible(false);
    badge->setAccessibleName("No printouts waiting");
    // The tabs are created after the header, so the lambda reads both members at the click and
    // must not copy them here.
    connect(badge, &QPushButton::clicked, this, [this] { tabs->setCurrentWidget(printouts_page); });
    row->addWidget(badge);

    // Shown while the listening agent knows a printer down: every bill for it waits.
    down_lbl = new QLabel(header_);
    down_lbl->setObjectName("printer_down");
    down_lbl->setFont(brand_font("Helvetica", 11, true));
    down_lbl->setStyleSheet("color: #FBBF24;");
    down_lbl->setContentsMargins(12, 0, 0, 0);
    down_lbl->setVisible(false);
    row->addWidget(down_lbl);

    status_lbl = new QLabel(header_);
    status_lbl->setFont(brand_font("Helvetica", 11, true));
    status_lbl->setContentsMargins(18, 0, 18, 0);
    row->addWidget(status_lbl);
    _set_status("● Idle");
}

void App::_build_footer() {
    footer_ = new QWidget(this);
    footer_->setObjectName("footer");
    footer_->setFixedHeight(32);
    footer_->setAttribute(Qt::WA_StyledBackground, true);
    footer_->setStyleSheet("#footer { background: " + css(BRAND_DARK) + "; }");
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(0, 7, 0, 7);
    QString credit_text = "Powered by Mealbrook";
    // The separator is added together with the address, so an empty address leaves the credit
    // without a dangling bullet.
    if (const std::string web = WEB_ADDRESS(); !web.empty()) credit_text += "  •  " + QString::fromStdString(web);
    auto* credit = new QLabel(credit_text, footer_);
    credit->setFont(brand_font("Helvetica", 9));
    credit->setStyleSheet("color: " + css(FOOTER_TEXT) + ";");
    credit->setAlignment(Qt::AlignCenter);
    credit->setAccessibleName(credit->text());
    row->addWidget(credit);
}

// The accessible name is set along with the text because an explicit name takes the place of the
// label's text; left alone, a screen reader would go on reading the old status.
void App::_set_status(const QString& text, const QColor& color) {
    status_lbl->setText(text);
    status_lbl->setAccessibleName(text);
    status_lbl->setStyleSheet("color: " + css(color) + ";");
}

void App::_set_status(const QString& text) { _set_status(text, IDLE_COLOR); }

// Shown as plain text without word wrap, so the line breaks and indents here are the ones on
// screen. It quotes tabs and buttons by their captions, which have to be kept in step with the
// widgets.
const char* const HELP_TEXT =
    "Setup steps\n"
    "\n"
    "1. Plug in ALL the Xprinters you want to use, then open this app.\n"
    "2. On the 'Settings' tab paste your Vendor ID (or Storefront ID) and Save.\n"
    "3. Open the 'Printers & Routing' tab.\n"
    "   • Click 🔄 Refresh Printers to detect connected Xprinters.\n"
    "   • Click 📥 Load Main Categories to fetch them from Mealbrook.\n"
    "4. Pick a Default printer (full customer receipt prints here).\n"
    "5. For each Main Category, choose which printer should receive that station's\n"
    "   kitchen ticket (e.g. KITCHEN → printer A, BAR → printer B).\n"
    "6. Click 💾 Save Routing.\n"
    "7. Back on Settings tab → ▶ Start Listening.\n"
    "\n"
    "When the cashier hits 'Send' in the POS:\n"
    "   • The full receipt prints on the Default printer.\n"
    "   • Items are grouped by Main Category and a kitchen ticket is sent\n"
    "     to each mapped printer (split printing).\n"
    "   • Items whose category has no mapping go to the Default printer.\n"
    "\n"
    "Two tills, or two agents for one storefront:\n"
    "   • Only one agent prints for a storefront; any other stands by and takes over\n"
    "     when it goes. Settings lists every agent listening and which one prints.\n"
    "   • To remove one: on its computer click ⏹ Stop (or Quit in its tray menu) and untick\n"
    "     'Start when I log in'; for the service: sudo systemctl disable --now\n"
    "     mealbrook-printer-agent. It leaves the list within a minute.\n"
    "\n"
    "Discovery:\n"
    "   • Windows uses the Windows print spooler.\n"
    "   • macOS / Linux uses CUPS (printers visible in `lpstat -p`).\n"
    "   • USB scan also finds raw ESC/POS printers (Xprinter, Epson, etc).\n";

void App::_build_help(QTabWidget* nb) {
    auto* page = new QWidget(nb);
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(12, 12, 12, 12);
    auto* text = new QLabel(QString::fromUtf8(HELP_TEXT), page);
    text->setObjectName("help_text");
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(false);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setAccessibleName("Help");
    text->setAccessibleDescription(text->text());  // the name alone would hide the steps
    lay->addWidget(text, 1, Qt::AlignLeft | Qt::AlignTop);
    auto* version = new QLabel(QString("Version ") + agent_version() + "  ·  mealbrook-printer-agent --help lists the "
                                                                    "command line; man mealbrook-printer-agent says more.",
                               page);
    version->setObjectName("version");
    version->setAccessibleName(version->text());
    version->setStyleSheet("color: " + css(MUTED_TEXT) + ";");
    lay->addWidget(version, 0, Qt::AlignLeft);
    nb->addTab(page, "❓ Help");
}

// ---- Activity log ----

void App::_build_logs(QTabWidget* nb) {
    auto* page = new QWidget(nb);
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(8, 8, 8, 0);
    auto* path = new QLabel("Log file: " + QString::fromStdString(LOG_PATH().string()), page);
    path->setStyleSheet("color: " + css(MUTED_TEXT) + ";");
    path->setAccessibleName(path->text());
    bar->addWidget(path);
    bar->addStretch(1);
    auto* clear = new QPushButton("Clear", page);
    clear->setAccessibleName("Clear");
    connect(clear, &QPushButton::clicked, this, &App::_clear_log);
    bar->addWidget(clear);
    lay->addLayout(bar);

    log_widget = new QTextEdit(page);
    log_widget->setAccessibleName("Activity log");
    log_widget->setFont(mono_font(10));
    log_widget->setLineWrapMode(QTextEdit::WidgetWidth);
    log_widget->setWordWrapMode(QTextOption::WordWrap);
    log_widget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_widget->setAcceptRichText(false);
    log_widget->setStyleSheet("QTextEdit { background: white; }");
    auto* holder = new QVBoxLayout();
    holder->setContentsMargins(8, 8, 8, 8);
    holder->addWidget(log_widget);
    lay->addLayout(holder, 1);
    nb->addTab(page, "📜 Activity Log");

    // These lines come last because _log writes into log_widget, which must exist by then. They go
    // to the log file as well.
    _log("Mealbrook Printer Agent v7 — " + os_system_name() + " " + os_release());
    _log("Config: " + CONFIG_PATH().string());
    if (!load_problem_.empty())
        _log("⚠ " + load_problem_ + "; running on the defaults. It is kept aside, not overwritten, at the next save.",
             "warn");
}

namespace {
// A level that the table lacks takes the colour of the first entry, so LEVEL_COLORS must not be
// empty and its first entry serves as the fallback.
QColor level_color(const std::string& level) {
    for (const auto& lc : LEVEL_COLORS)
        if (level == lc.level) return QColor(lc.color);
    return QColor(LEVEL_COLORS[0].color);
}

// Inserts through a cursor of its own, so text selected in the view is not replaced. The closing
// line break leaves an empty last block, which trim_view counts on. The view then jumps to the
// end, even for a reader who had scrolled up.
void append_view(QTextEdit* view, const std::string& line, const std::string& level) {
    QTextCursor c(view->document());
    c.movePosition(QTextCursor::End);
    QTextCharFormat f;
    f.setForeground(level_color(level));
    c.insertText(QString::fromStdString(line) + "\n", f);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
}
}  // namespace

// The view keeps the newest lines only: a till that runs for weeks would otherwise grow without end.
void App::trim_view() {
    QTextDocument* doc = log_widget->document();
    // The note is recognised by its text in the first block, so no flag has to be kept; this works
    // as long as the note is a single line.
    const bool noted = doc->firstBlock().text() == QString::fromUtf8(VIEW_TRIMMED_NOTE);
    // With a limit of 3 and five lines there are 6 blocks, so lines is 5 and the two oldest go
    // before the note is put on top. After one more line there are again 6 blocks, lines is 6 - 1
    // - 1 = 4, and one line goes from below the note.
    const int lines = doc->blockCount() - 1 - (noted ? 1 : 0);  // the last block is the empty one after "\n"
    if (lines <= view_line_limit) return;
    QTextCursor c(noted ? doc->firstBlock().next() : doc->firstBlock());
    // The selection runs from the start of the oldest line to the start of the first one kept, so
    // the line breaks go too and no blank lines remain.
    c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, lines - view_line_limit);
    c.removeSelectedText();
    if (!noted) {
        QTextCursor top(doc->firstBlock());
        QTextCharFormat f;
        f.setForeground(QColor(MUTED_TEXT));
        top.insertText(QString::fromUtf8(VIEW_TRIMMED_NOTE) + "\n", f);
    }
}

// For the window's own messages: the same line goes to the view and to the log file, without its
// trailing blanks in the file. Lines from the queue take the path through _drain_log, which shows
// them and does not file them. It changes widgets, so it must run on the GUI thread.
void App::_log(const std::string& msg, const std::string& level) {
    const std::string line = activity_line(log_text(msg));
    append_view(log_widget, line, level);
    trim_view();
    std::string filed = line;
    while (!filed.empty() && filed.back() == ' ') filed.pop_back();
    append_log_file(filed);
}

// Empties the view and leaves the log file alone. The note about trimmed lines goes with it, and
// trim_view sees that from the first block.
void App::_clear_log() { log_widget->clear(); }

void App::_drain_log() {
    // Takes whatever has gathered since the last round. The next round is scheduled at the very
    // end, so rounds do not overlap however long one takes.
    while (auto r = log_queue->try_get()) {
        append_view(log_widget, r->line, r->level);
        trim_view();
    }
    // A watcher that ended by itself (backend unreachable, id not found) leaves the window idle,
    // so the operator sees it and can start again.
    if (worker && !stop_requested_ && !worker->is_alive() && !start_btn->isEnabled()) set_idle();
    show_listening_state();
    QTimer::singleShot(300, this, &App::_drain_log);
}

// ---- shared helpers ----

QPushButton* App::button(const QString& text) const {
    // Matches the exact caption, so a renamed button is no longer found. The first match wins, and
    // the caller has to allow for null.
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// Qt keeps override cursors on a stack, so one is pushed just when the count leaves zero. With two
// actions running, the first end_busy takes the count from 2 to 1 and the busy cursor stays until
// the second.
void App::begin_busy() {
    if (busy_++ == 0) QApplication::setOverrideCursor(Qt::BusyCursor);
}

// A call at zero does nothing, so the count cannot go negative and no cursor set elsewhere is
// popped.
void App::end_busy() {
    if (busy_ > 0 && --busy_ == 0) QApplication::restoreOverrideCursor();
}

// Names the fields whose value differs from what the form showed when it was loaded, so that a
// save leaves out the untouched ones. A key without a remembered value counts as changed.
std::vector<std::string> App::settings_keys() const {
    std::vector<std::string> keys;
    auto changed = [&](const std::string& key) {
        auto it = shown_at_load_.find(key);
        return it == shown_at_load_.end() || it->second != field_value(key);
    };
    for (const auto& [key, w] : vars)
        if (changed(key)) keys.push_back(key);
    if (changed("open_cash_drawer")) keys.push_back("open_cash_drawer");
    for (const auto& [key, box] : switches_)
        if (changed(key)) keys.push_back(key);
    return keys;
}

void App::apply_lines(const std::vector<Line>& lines) {
    for (const auto& [level, msg] : lines) _log(msg, level);
}

// The new values must already be in cfg, as the save reads them from there. The other keys of the
// merged record are copied back into cfg, while the saved ones are skipped. On failure the
// operator is told and false is returned.
bool App::save_settings_file(const char* action, const std::vector<std::string>& keys) {
    try {
        const Json merged = save_config_keys(*cfg, keys);
        // Keys edited by hand while the window was open are what the agent uses from now on, and what
        // the form shows.
        for (const auto& [key, value] : merged.items())
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) cfg->set(key, value);
        show_saved(merged);
    } catch (const std::exception& e) {
        _log(std::string("❌ ") + action + " failed: " + e.what(), "error");
        MessageBoxes::show(this, BoxKind::error, "Save failed", QString::fromStdString(e.what()));
        return false;
    }
    // Reached after a successful save, so the login entry is not touched when the file could not
    // be written. A failure in that step is reported there, and this method still returns true.
    if (std::find(keys.begin(), keys.end(), "start_at_login") != keys.end()) apply_start_at_login();
    return true;
}

LoginCommand App::login_command() {
    LoginCommand c;
    c.program = QCoreApplication::applicationFilePath().toStdString();
    // The settings path is added just when it differs from the default file in the home directory,
    // so that an agent started at login is pointed to the same settings as this window.
    if (CONFIG_PATH() != home_dir() / ".mealbrook_printer.json") c.settings = CONFIG_PATH();
    return c;
}

// Handles switching on and switching off alike, by passing the saved value on. When it fails, the
// setting stays as saved and the operator gets both a log line and a message box.
void App::apply_start_at_login() {
    const bool on = cfg->typed().start_at_login;
    try {
        set_start_at_login(login_command(), on);
        _log(on ? "✅ The agent starts listening when you log in." : "The agent no longer starts when you log in.",
             on ? "success" : "info");
    } catch (const std::exception& e) {
        _log(std::string("❌ Start when I log in: ") + e.what(), "error");
        MessageBoxes::show(this, BoxKind::error, "Start when I log in", QString::fromStdString(e.what()));
    }
}

}  // namespace mb::ui
