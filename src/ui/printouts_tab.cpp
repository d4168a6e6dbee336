// The Printouts tab: what printed, what waits and what failed, with Retry now, Reprint and Reprint order…
#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

#include "core/loose.hpp"
#include "core/platform.hpp"
#include "core/activity_log.hpp"
#include "ui/app.hpp"
#include "ui/tray.hpp"
#include "ui/brand.hpp"
#include "ui/message_boxes.hpp"
#include "ui/printouts_model.hpp"
#include "watcher/printout_owner.hpp"

namespace mb::ui {

// ---- the model ----

int PrintoutsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
// The enumerator `columns` stands last and so equals 5, the number of real columns. A new column
// goes before it, and then needs a case in data() and a name in headerData(). A valid parent gets
// 0 because a table's cells have no children.
int PrintoutsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns; }

// An invalid index has row -1, for which at() gives null, so the view gets an empty value instead
// of a read outside rows_.
QVariant PrintoutsModel::data(const QModelIndex& index, int role) const {
    const JournalPrintout* p = at(index.row());
    if (!p) return {};
    if (role == IdRole) return QVariant::fromValue<qlonglong>(p->id);
    if (role == Qt::ForegroundRole) {
        // Waiting rows are amber and rows whose tries are over are red; the rest get an empty
        // value, which leaves the view's own text colour.
        if (life_of(*p) == Life::waiting) return QColor(0xB4, 0x53, 0x09);
        if (life_of(*p) == Life::tries_over) return QColor(0xB9, 0x1C, 0x1C);
        return {};
    }
    // A screen reader gets the same text the cell shows; roles not handled up to here are left to
    // the view's defaults.
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
    switch (index.column()) {
    case time: return p->created ? QString::fromStdString(format_local_time(*p->created, "%H:%M:%S")) : QString();
    case order: return QString::fromStdString("#" + p->order_id);
    case what: return QString::fromStdString(printout_what(*p));
    case printer: {
        // A printout's printer by the name it had; a failover copy went to the default printer, known by its key.
        if (!p->copy_of && !p->station.empty()) return QString::fromStdString(p->station);
        // Only the part up to the first colon is dropped: a key "a:b:c" shows as "b:c", and a key
        // without a colon shows whole.
        const auto colon = p->printer_key.find(':');
        return QString::fromStdString(colon == std::string::npos ? p->printer_key : p->printer_key.substr(colon + 1));
    }
    case state: return QString::fromStdString(printout_state_text(*p));
    default: return {};
    }
}

QVariant PrintoutsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const names[] = {"Time", "Order", "What", "Printer", "State"};
    // The range is checked against `columns`, not against the length of `names`, so the array must
    // hold one name per column in the enum's order.
    return section >= 0 && section < columns ? QString(names[section]) : QVariant();
}

// Replaces the rows in one of two ways. When the ids match in number and order, the cells are only
// announced as changed and the selection stays; otherwise the model is reset, which makes the view
// drop its selection.
void PrintoutsModel::set_rows(std::vector<JournalPrintout> rows) {
    bool same = rows.size() == rows_.size();
    // `same` in the condition stops at the first difference and also keeps rows_[i] in range when
    // the sizes differ. Old ids 7, 6, 5 against new 8, 7, 6 differ at once and lead to a reset,
    // although the size is equal.
    for (std::size_t i = 0; same && i < rows.size(); ++i) same = rows[i].id == rows_[i].id;
    if (same) {
        rows_ = std::move(rows);
        // An empty table has no cell (0, 0) to name, so nothing is announced. No roles are listed,
        // which means all of them: the colours are repainted along with the texts.
        if (!rows_.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columns - 1));
        return;
    }
    // The swap must happen between these two calls, so that no view keeps an index into the old
    // rows.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// The pointer goes into rows_ and is good only until the next set_rows(), which replaces the
// vector in both of its branches. Keep the id for anything that outlives the current call.
const JournalPrintout* PrintoutsModel::at(int row) const {
    return row >= 0 && row < rowCount() ? &rows_[std::size_t(row)] : nullptr;
}

// Null when the id is not among the rows now held, for instance after a refresh with the problems
// filter on.
const JournalPrintout* PrintoutsModel::by_id(std::int64_t id) const {
    for (const auto& p : rows_)
        if (p.id == id) return &p;
    return nullptr;
}

// ---- the tab ----

QString badge_text(int problems) {
    // An empty text is the sign for "no badge": _refresh_printouts() hides the label on it. 1
    // gives "1 printout waiting", 3 gives "3 printouts waiting".
    if (problems <= 0) return {};
    return "⚠ " + QString::number(problems) + (problems == 1 ? " printout waiting" : " printouts waiting");
}

void App::_build_printouts(QTabWidget* nb) {
    printouts_page = new QWidget(nb);
    auto* lay = new QVBoxLayout(printouts_page);
    lay->setContentsMargins(8, 8, 8, 8);
    auto* bar = new QHBoxLayout();
    problems_only = new QCheckBox("Show only problems", printouts_page);
    problems_only->setAccessibleName(problems_only->text());
    // A toggle made during a running read is not lost: the timer's next refresh reads the checkbox
    // again.
    connect(problems_only, &QCheckBox::toggled, this, [this] { _refresh_printouts(); });
    bar->addWidget(problems_only);
    bar->addStretch(1);
    // The handlers below fetch their button with button() by this very text, so a changed caption
    // must be changed there as well.
    auto add_button = [&](const QString& text, const QString& help, void (App::*slot)()) {
        auto* b = new QPushButton(text, printouts_page);
        b->setAccessibleName(text);
        b->setAccessibleDescription(help);
        b->setToolTip(help);
        connect(b, &QPushButton::clicked, this, slot);
        bar->addWidget(b);
    };
    add_button("Retry now", "Tries the selected printouts that wait or failed again now, on their own printer.",
               &App::_retry_selected);
    add_button("Reprint", "Prints the selected printouts again, marked REPRINT.", &App::_reprint_selected);
    add_button("Reprint order…", "Reads an order from Mealbrook now and prints its receipt and tickets again, marked REPRINT.",
               &App::_reprint_order);
    lay->addLayout(bar);

    printouts_model = new PrintoutsModel(this);
    printouts_view = new QTableView(printouts_page);
    printouts_view->setModel(printouts_model);
    printouts_view->setAccessibleName("Printouts");
    // selectedRows(), which selected_printouts() relies on, reports only rows selected across all
    // their columns; selecting by row makes each click count.
    printouts_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    printouts_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    printouts_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    printouts_view->setAlternatingRowColors(true);
    printouts_view->verticalHeader()->setVisible(false);
    printouts_view->horizontalHeader()->setStretchLastSection(true);
    // This call sets every section, so it must precede the one that lets the state column stretch.
    // Both come after setModel(), which gives the header its sections.
    printouts_view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    printouts_view->horizontalHeader()->setSectionResizeMode(PrintoutsModel::state, QHeaderView::Stretch);
    // The table's corner button selects every row.
    for (auto* corner : printouts_view->findChildren<QAbstractButton*>()) corner->setAccessibleName("Select all printouts");
    lay->addWidget(printouts_view, 1);
    nb->addTab(printouts_page, "🧾 Printouts");

    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { _refresh_printouts(); });
    timer->start(2000);
    // Posted to the event loop instead of called here, so the first read does not hold up the
    // building and does not wait two seconds for the timer.
    QTimer::singleShot(0, this, [this] { _refresh_printouts(); });
}

void App::_refresh_printouts() {
    // One read at a time, off the window's thread: the journal may be busy with a listening agent.
    if (printouts_reading_) return;
    printouts_reading_ = true;
    // `ok` separates an empty journal from a failed read: the first clears the table, the second
    // leaves it alone.
    struct Read {
        std::vector<JournalPrintout> rows;
        int problems = 0;
        bool ok = false;
    };
    // The path and the checkbox are read here, on the window's thread; the background work gets
    // copies and touches neither `this` nor a widget.
    const std::filesystem::path path = journal_path;
    const bool only = problems_only->isChecked();
    auto* watcher = new QFutureWatcher<Read>(this);
    // Connected before setFuture() below, so a read that finishes at once is still noticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        Read r = watcher->result();
        watcher->deleteLater();
        // Cleared before the check of `ok`; otherwise one failed read would block all later
        // refreshes.
        printouts_reading_ = false;
        if (!r.ok) return;
        printouts_model->set_rows(std::move(r.rows));
        // The printers' labels have no timer of their own: they follow the journal's refresh, so a
        // failed read leaves them unchanged too.
        show_down_printers();
        show_printer_looks();
        const QString text = badge_text(r.problems);
        badge->setText(text);
        badge->setAccessibleName(text.isEmpty() ? "No printouts waiting" : text);
        badge->setVisible(!text.isEmpty());
        badge_problems_ = r.problems;
        update_tray();
        Q_EMIT printouts_refreshed();
    });
    watcher->setFuture(run_off_thread(action_pool(), [path, only] {
        Read r;
        // With an error code exists() does not throw, which matters because it runs outside the
        // try below.
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            r.ok = true;  // nothing printed yet
            return r;
        }
        try {
            auto j = Journal::attach(path);
            r.rows = j->recent_printouts(PRINTOUTS_SHOWN, only);
            // Counted apart from the list, with neither the checkbox nor the row limit passed in.
            // `ok` is set last, so a throw from either read counts as a failure.
            r.problems = j->problem_count();
            r.ok = true;
        } catch (const std::exception&) {
        }
        return r;
    }));
}

// Printers are watched only while listening: a stopped agent says nothing of them.
QString App::down_text() const {
    // An empty text means there is nothing to say, and show_down_printers() hides the label on it.
    if (!worker || !is_listening()) return {};
    const QString down = down_summary(worker->down_printers());
    if (!down.isEmpty()) return down;
    // Nothing down: the worst left is a roll near its end.
    for (const PrinterLook& l : worker->printer_looks())
        if (l.state == "paper low") return "⚠ " + QString::fromStdString(l.name) + " printer: paper low";
    return {};
}

void App::show_printer_looks() {
    if (!worker || !is_listening()) return;  // the label keeps what the last Refresh found
    const std::vector<PrinterLook> looks = worker->printer_looks();
    // Nothing to report leaves the label as it is. apply_discovery() writes to the same label
    // under the same heading.
    if (looks.empty()) return;
    QStringList lines{"Status of the printers:"};
    for (const PrinterLook& l : looks) lines << "  • " + QString::fromStdString(outside_text(look_line(l), 300));
    const QString text = lines.join("\n");
    // This runs after every successful refresh, so an unchanged text is left alone. Equal text
    // also means the label is already visible, as both places that set it show it right after.
    if (printer_states_label->text() == text) return;
    printer_states_label->setText(text);
    printer_states_label->setAccessibleDescription(text);
    printer_states_label->setVisible(true);
}

void App::show_down_printers() {
    const QString text = down_text();
    down_lbl->setText(text);
    down_lbl->setAccessibleName(text);
    QStringList why;
    // The tooltip gives the reason for each printer, one per line, while the label carries only
    // the summary.
    if (worker)
        for (const DownPrinter& d : worker->down_printers())
            why << QString::fromStdString(d.name + ": " + outside_text(d.why, 200));
    down_lbl->setToolTip(why.join("\n"));
    down_lbl->setVisible(!text.isEmpty());
}

// Hands out ids rather than pointers, since a refresh may replace the rows while an action is
// still using the result. Selected rows that `keep` turns down are left out without a message.
std::vector<std::int64_t> App::selected_printouts(const std::function<bool(const JournalPrintout&)>& keep) const {
    std::vector<std::int64_t> ids;
    for (const QModelIndex& i : printouts_view->selectionModel()->selectedRows())
        if (const JournalPrintout* p = printouts_model->at(i.row()); p && keep(*p)) ids.push_back(p->id);
    return ids;
}

std::shared_ptr<PrinterWorker> App::desk_worker() const {
    WorkerOptions options;
    // The worker gets the same file the table is read from, so both work on one journal.
    options.state_path = journal_path;
    return PrinterWorker::create(cfg, log_queue, discovered, options);
}

void App::_retry_selected() {
    const auto ids = selected_printouts([](const JournalPrintout& p) { return life_of(p) == Life::waiting || life_of(p) == Life::tries_over; });
    if (ids.empty()) {
        MessageBoxes::show(this, BoxKind::information, "Retry now", "Select printouts that wait or failed first.");
        return;
    }
    // A listening agent tries them on its own printer lanes; otherwise they are tried here.
    std::shared_ptr<PrinterWorker> listening = worker && worker->is_alive() ? worker : nullptr;
    // Exactly one of `listening` and `desk` is set. The work holds them as shared pointers, so the
    // chosen worker lives until the retry is done even if the window lets go of its own.
    std::shared_ptr<PrinterWorker> desk = listening ? nullptr : desk_worker();
    run_async("retry_now", button("Retry now"), [listening, desk, ids] {
        try {
            if (listening) listening->retry_now(ids);
            else desk->retry_printouts(ids);
        } catch (const std::exception& e) {
            // The error travels back as text, with an empty string for success, and is logged in
            // the callback.
            return std::string(e.what());
        }
        return std::string();
    }, [this](const std::string& error) {
        if (!error.empty()) _log("❌ Retry now failed: " + error, "error");
        _refresh_printouts();
    });
}

void App::_reprint_selected() {
    // Of three selected rows of which one has printed and two wait with `instead` empty, only the
    // printed one is reprinted. The message appears only when none of them qualifies.
    const auto ids = selected_printouts([](const JournalPrintout& p) {
        return p.state == PrintoutState::printed || !p.instead.empty();
    });
    if (ids.empty()) {
        MessageBoxes::show(this, BoxKind::information, "Reprint", "Select printouts that printed first.");
        return;
    }
    auto desk = desk_worker();
    run_async("reprint", button("Reprint"), [desk, ids] {
        int failed = 0;
        for (std::int64_t id : ids) {
            try {
                // A false result and an exception each count as one failure, and the loop goes on
                // with the next id: true, false and a throw give 2.
                failed += !desk->reprint_printout(id);
            } catch (const std::exception&) {
                ++failed;
            }
        }
        return failed;
    }, [this](int) { _refresh_printouts(); });
}

void App::_reprint_order() {
    const std::optional<QString> asked = Questions::ask_text(this, "Reprint order", "Order number:");
    if (!asked) return;
    std::string order = trim(asked->toStdString());
    // The table shows orders with a leading "#", so a number typed that way is accepted: "# 1042"
    // becomes "1042". Only one "#" is taken off.
    if (!order.empty() && order[0] == '#') order = trim(order.substr(1));
    // A blank answer or a lone "#" ends here quietly, just like Cancel.
    if (order.empty()) return;
    auto desk = desk_worker();
    run_async("reprint_order", button("Reprint order…"), [desk, order] {
        try {
            return desk->reprint_order(order);
        } catch (const std::exception&) {
            return false;
        }
    }, [this](bool) { _refresh_printouts(); });
}

}  // namespace mb::ui
