#pragma once
// The operator's window: header with the brand mark and status, four tabs, footer.
#include <QMainWindow>
#include <QPushButton>
#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/activity_log.hpp"
#include "core/json.hpp"
#include "core/login_start.hpp"
#include "core/settings.hpp"
#include "printers/discovered_printer.hpp"
#include "ui/actions.hpp"
#include "ui/off_thread.hpp"
#include "watcher/printer_worker.hpp"

class QCheckBox;
class QTableView;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QVBoxLayout;
class QWidget;

namespace mb::ui {

// (level, text colour) in the order of the levels.
struct LevelColor {
    const char* level;
    const char* color;
};
inline constexpr LevelColor LEVEL_COLORS[] = {
    {"info", "#1F2937"}, {"success", "#047857"}, {"warn", "#B45309"}, {"error", "#B91C1C"}};

extern const char* const HELP_TEXT;
inline constexpr const char* UNASSIGNED_OPTION = "(unassigned — uses default)";
inline constexpr const char* NO_PRINTER_OPTION = "(none)";
// After a stored printer key that no discovery shows now.
inline constexpr const char* NOT_FOUND_SUFFIX = "(not found now)";

// The first line of the Activity Log view once its oldest lines have been dropped.
inline constexpr const char* VIEW_TRIMMED_NOTE =
    "… older lines are no longer shown here; the log file keeps every line.";

// "{key} | {name}"
QString option_label(const DiscoveredPrinter& p);

class PrintoutsModel;
class Tray;

// "⚠ 2 printouts waiting"; empty for none.
QString badge_text(int problems);

class App : public QMainWindow {
    Q_OBJECT

public:
    App();
    ~App() override;

    std::shared_ptr<Settings> cfg;
    std::shared_ptr<PrinterWorker> worker;
    std::shared_ptr<LogQueue> log_queue;
    QImage _logo_img;
    std::vector<DiscoveredPrinter> discovered;
    std::vector<Json> main_categories;
    std::string categories_note_;  // said above the grid when it shows the categories as last loaded
    void keep_categories(const std::vector<Json>& categories, const std::string& when);
    void show_kept_categories();
    std::map<std::string, QComboBox*> cat_row_widgets;
    QLabel* status_lbl = nullptr;
    QLabel* agents_lbl = nullptr;  // on the Settings tab: the agents listening for the target
    std::vector<std::pair<std::string, QWidget*>> vars;  // settings key -> its field
    QCheckBox* drawer_var = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> switches_;  // the Advanced group's on/off settings
    struct ManualField {
        std::string kind;  // "usb", "network" or "serial"
        QWidget* label;
        QWidget* field;
    };
    std::vector<ManualField> manual_fields_;
    void show_manual_fields();
    // What each field showed when it was last loaded or saved: only the fields the operator changed
    // since are written, so a value edited in the file meanwhile is not undone.
    std::map<std::string, QString> shown_at_load_;
    QString field_value(const std::string& key) const;
    void remember_shown();
    void show_saved(const Json& record);
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QTextEdit* log_widget = nullptr;
    QLabel* printers_label = nullptr;
    QLabel* printer_states_label = nullptr;  // how the printers reached directly are, from the last Refresh
    QComboBox* default_combo = nullptr;
    QWidget* cat_inner = nullptr;
    QTabWidget* tabs = nullptr;
    // How many activity lines the view keeps; the log file keeps them all.
    int view_line_limit = 20000;
    // The Printouts tab: the journal's last printouts, read afresh every couple of seconds.
    std::filesystem::path journal_path = default_journal_path();
    PrintoutsModel* printouts_model = nullptr;
    QTableView* printouts_view = nullptr;
    QCheckBox* problems_only = nullptr;
    QPushButton* badge = nullptr;  // in the header while anything waits or failed
    QLabel* down_lbl = nullptr;    // in the header while a printer is known down
    // "⚠ Kitchen_XP80 printer not answering" while the listening agent knows a printer down; empty else.
    QString down_text() const;
    // "⚠ Backend not answering since 12:04" while the listening agent's polls fail; empty else.
    QString backend_text() const;
    // The header's state while listening: "● Listening", or the backend not answering.
    void show_listening_state();
    void show_listening_agents();
    void show_down_printers();
    // While listening, Printers & Routing shows how each printer in use was last seen.
    void show_printer_looks();
    QWidget* printouts_page = nullptr;
    QWidget* settings_page = nullptr;
    static constexpr int PRINTOUTS_SHOWN = 500;
    void _refresh_printouts();
    void _retry_selected();
    void _reprint_selected();
    void _reprint_order();

    void _set_status(const QString& text, const QColor& color);
    void _set_status(const QString& text);

    // The Refresh button also asks the printers reached directly how they are; the start-up scan does not.
    void _refresh_printers(bool ask_states = false);
    // Shows the outcome of a discovery: the list, the default printer options, the grid.
    void apply_discovery(Discovery d);
    // Presses Start Listening once the next discovery has been shown.
    void listen_after_discovery() { listen_pending_ = true; }
    // A later launch asked to listen: now, or once the scan in progress is done.
    void listen_after_discovery_or_now();
    void _refresh_categories();
    void _rebuild_category_grid();
    void _collect();
    void _save();
    // Saves the routing; false when the file could not be written.
    bool _save_routing(bool announce = true);
    void _preview_sample();
    void _print_test();
    void _test_each_mapped();
    void _start();
    void _stop();
    void _log(const std::string& msg, const std::string& level = "info");
    void _clear_log();
    void _drain_log();
    // On the way out: the watcher starts no new order and finishes the one in hand, within its grace.
    void finish_listening();

    // The tray icon, when the desktop has a tray (or a test says it has); null otherwise.
    Tray* tray = nullptr;
    // Tests stand in for a tray host: true makes every window made afterwards have its icon.
    static inline bool tray_for_tests = false;
    bool is_listening() const { return worker && worker->is_alive() && !stop_requested_; }
    void bring_to_front();
    void show_printouts();
    // Ends the agent as closing the window does without a tray.
    void quit_agent();
    // The tray's picture and tooltip from what the header shows.
    void update_tray();
    // What starts at login for this settings file, and adding or removing it as the settings say.
    static LoginCommand login_command();
    void apply_start_at_login();
    // The box ticked or unticked: that setting saved and applied at once.
    void save_start_at_login(bool on);
    // A notice from the listening agent; shown in the tray at most once per printer in ten minutes.
    void on_notice(const Notice& n);

    // The button of each action, for tests and for the busy state.
    QPushButton* button(const QString& text) const;
    // Windows opened by Preview Sample, newest last.
    std::vector<QPointer<QWidget>> preview_windows;

    // The pool the window's actions run on: they mostly wait on the network or a printer, so it is
    // sized for waiting, not for the cores, and nothing waits for it when the program ends.
    static QThreadPool* action_pool();

Q_SIGNALS:
    // An action that ran off the window's thread has applied its outcome.
    void action_finished(const QString& name);
    // The operator (or a stop signal) closed the window.
    void closed();
    // The Printouts tab and the badge show what the journal said just now.
    void printouts_refreshed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    void _build_header();
    void _build_footer();
    void _build_settings(QTabWidget* nb);
    void _build_routing(QTabWidget* nb);
    void _build_logs(QTabWidget* nb);
    void _build_printouts(QTabWidget* nb);
    // The selected rows' printouts that `keep` accepts.
    std::vector<std::int64_t> selected_printouts(const std::function<bool(const JournalPrintout&)>& keep) const;
    // A worker that is not started, for one action on the printouts (its lines go to the view).
    std::shared_ptr<PrinterWorker> desk_worker() const;
    bool printouts_reading_ = false;
    void _build_help(QTabWidget* nb);
    void set_idle();
    void open_preview(const QString& text);
    // A key chosen in a printer list: its item data, or nothing for "no printer".
    static std::string selected_key(const QComboBox* box);
    void fill_default_options();
    // Writes the keys this action shows into the file as it is now, and takes up what else is there.
    bool save_settings_file(const char* action, const std::vector<std::string>& keys);
    std::vector<std::string> settings_keys() const;
    void apply_lines(const std::vector<Line>& lines);
    void trim_view();

    // Runs `work` on the thread pool with `btn` disabled and a busy cursor, then `done` with its
    // result on the window's thread.
    template <class Work, class Done>
    void run_async(const QString& name, QPushButton* btn, Work work, Done done) {
        using Result = decltype(work());
        if (btn) btn->setEnabled(false);
        begin_busy();
        auto* watcher = new QFutureWatcher<Result>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, btn, name, done] {
            Result r = watcher->result();
            watcher->deleteLater();
            if (btn) btn->setEnabled(true);
            end_busy();
            done(std::move(r));
            Q_EMIT action_finished(name);
        });
        watcher->setFuture(run_off_thread(action_pool(), std::move(work)));
    }
    void begin_busy();
    void end_busy();

    QVBoxLayout* cat_layout_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* footer_ = nullptr;
    bool stop_requested_ = false;
    bool quitting_ = false;
    int badge_problems_ = 0;
    bool hide_noticed_ = false;  // the notice that printing goes on in the tray is shown once
    std::unique_ptr<class NoticeGate> notice_gate_;
    bool listen_pending_ = false;
    bool discovered_once_ = false;
    bool default_touched_ = false;
    std::map<std::string, int> row_initial_index_;
    int busy_ = 0;
    int discoveries_running_ = 0;  // a watcher started now would get an empty printer table
    std::string load_problem_;
};

}  // namespace mb::ui
