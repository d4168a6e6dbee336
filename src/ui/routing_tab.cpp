// The Printers & Routing tab: discovered printers, the default printer, Main Category routes, tests.
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <QSignalBlocker>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/activity_log.hpp"
#include "core/json_guard.hpp"
#include "core/loose.hpp"
#include "core/platform.hpp"
#include "render/receipt.hpp"
#include "ui/app.hpp"
#include "ui/brand.hpp"
#include "ui/message_boxes.hpp"

namespace mb::ui {

namespace {
// addItem(label, key) stores the key under Qt::UserRole, so lookups by KEY_ROLE find what the
// lists below were filled with.
const int KEY_ROLE = Qt::UserRole;

// A value that is not a string counts as nothing stored, so a damaged setting leaves the list on
// its first entry.
QString stored_text(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

// A stored printer key as text; null, false and the like name no printer.
std::string key_text(const Json& v) { return is_filled(v) ? value_text(v) : std::string(); }

// A printer list that changes on a click or the keyboard only: a wheel turned while scrolling past
// scrolls the page instead of storing a route.
class PrinterCombo : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    // An ignored wheel event passes on to the parent widget, which is how it reaches the scroll
    // area around the rows.
    void wheelEvent(QWheelEvent* e) override { e->ignore(); }
};

// A stored key that no discovery shows now: selected as what it is, so it can be seen and removed.
int add_missing_key(QComboBox* box, const std::string& key) {
    // The suffix goes into the visible label only; the item's data stays the bare key, so
    // selected_key() returns it unchanged. The new item is last, so its index is count() - 1:
    // added to three items, it gets index 3.
    const QString k = QString::fromStdString(key);
    box->addItem(k + " " + NOT_FOUND_SUFFIX, k);
    return box->count() - 1;
}
}  // namespace

std::string App::selected_key(const QComboBox* box) {
    // Empty for a null box, for no selection and for the first entry, whose data is an empty
    // string. Callers read all three as "no printer".
    if (!box || box->currentIndex() < 0) return {};
    return box->currentData(KEY_ROLE).toString().toStdString();
}

// Builds the page from top to bottom and keeps the widgets that later calls refill: the two
// printer labels, the default list and the layout of the category rows. It makes no category rows
// itself; _rebuild_category_grid() does that.
void App::_build_routing(QTabWidget* nb) {
    auto* page = new QWidget(nb);
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    // `action` may be a member function or a lambda. The captions double as lookup keys for
    // button(), in the handlers and in the grid's tab order, so they must stay the same in all
    // these places.
    auto add_button = [&](QBoxLayout* row, const QString& text, auto action) {
        auto* b = new QPushButton(text, page);
        b->setAccessibleName(text);
        connect(b, &QPushButton::clicked, this, action);
        row->addWidget(b);
        return b;
    };

    auto* top = new QHBoxLayout();
    top->setContentsMargins(12, 10, 12, 10);
    auto* heading = new QLabel("Discovered printers on this laptop", page);
    heading->setFont(brand_font("Helvetica", 11, true));
    heading->setAccessibleName(heading->text());
    top->addWidget(heading);
    top->addStretch(1);
    add_button(top, "📥 Load Main Categories", &App::_refresh_categories);
    // A lambda, because clicked carries a bool that a direct connection would pass on as
    // `ask_states`.
    add_button(top, "🔄 Refresh Printers", [this] { _refresh_printers(true); });
    lay->addLayout(top);

    auto* box = new QGroupBox("Connected Xprinters / thermal printers", page);
    box->setAccessibleName(box->title());
    auto* box_lay = new QVBoxLayout(box);
    box_lay->setContentsMargins(2, 2, 2, 2);
    printers_label = new QLabel("(scanning…)", box);
    printers_label->setObjectName("printers_label");
    printers_label->setFont(brand_font("Helvetica", 10));
    // AlignAbsolute keeps the text on the left even when the layout runs from right to left.
    printers_label->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    printers_label->setAutoFillBackground(true);
    printers_label->setStyleSheet("QLabel { background: white; color: " + css(BRAND_DARK) + "; padding: 10px; }");
    printers_label->setAccessibleName("Printers");
    printers_label->setAccessibleDescription(printers_label->text());
    box_lay->addWidget(printers_label);
    printer_states_label = new QLabel(box);
    printer_states_label->setObjectName("printer_states_label");
    printer_states_label->setFont(brand_font("Helvetica", 10));
    printer_states_label->setStyleSheet("QLabel { background: white; color: " + css(BRAND_DARK) + "; padding: 0 10px 10px 10px; }");
    printer_states_label->setAccessibleName("Printer status");
    // Hidden until there is something to show; apply_discovery() and show_printer_looks() fill it
    // and make it visible.
    printer_states_label->setVisible(false);
    box_lay->addWidget(printer_states_label);
    auto* box_holder = new QVBoxLayout();
    box_holder->setContentsMargins(12, 0, 12, 10);
    box_holder->addWidget(box);
    lay->addLayout(box_holder);

    auto* def_row = new QHBoxLayout();
    def_row->setContentsMargins(12, 4, 12, 4);
    auto* def_label = new QLabel("Default printer (full receipt + unmapped categories):", page);
    def_label->setFont(brand_font("Helvetica", 10, true));
    def_label->setAccessibleName(def_label->text());
    def_row->addWidget(def_label);
    default_combo = new PrinterCombo(page);
    default_combo->setAccessibleName(def_label->text());
    default_combo->setMinimumWidth(QFontMetrics(default_combo->font()).averageCharWidth() * 50);
    def_label->setBuddy(default_combo);
    // Before any discovery the stored key shows bare.
    default_combo->addItem(NO_PRINTER_OPTION, QString());
    // The stored key becomes item 1, after the "no printer" entry at 0. With nothing stored the
    // list stays on 0.
    if (const QString stored = stored_text(cfg->get("default_printer")); !stored.isEmpty()) {
        default_combo->addItem(stored, stored);
        default_combo->setCurrentIndex(1);
    }
    // Connected only after the stored key was selected above, so that selection does not count as
    // the operator's choice. From here on a change of index marks the default as touched, unless
    // signals are blocked as in fill_default_options().
    connect(default_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { default_touched_ = true; });
    def_row->addSpacing(8);
    def_row->addWidget(default_combo);
    def_row->addStretch(1);
    lay->addLayout(def_row);

    auto* routing = new QGroupBox("Main Category → Printer routing", page);
    routing->setAccessibleName(routing->title());
    auto* routing_lay = new QVBoxLayout(routing);
    auto* scroll = new QScrollArea(routing);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setAccessibleName("Routing");
    cat_inner = new QWidget(scroll);
    cat_inner->setObjectName("cat_inner");
    cat_inner->setAutoFillBackground(true);
    // The selector names this one widget, so the background does not spread to the rows and lists
    // inside it.
    cat_inner->setStyleSheet("#cat_inner { background: " + css(BRAND_LIGHT_BG) + "; }");
    cat_layout_ = new QVBoxLayout(cat_inner);
    cat_layout_->setContentsMargins(0, 0, 0, 0);
    cat_layout_->setSpacing(0);
    // The stretch at the end keeps the rows at the top when they do not fill the area;
    // _rebuild_category_grid() takes it out and adds a new one.
    cat_layout_->addStretch(1);
    // Loads the data and the note only; the rows appear at the next _rebuild_category_grid().
    show_kept_categories();
    scroll->setWidget(cat_inner);
    routing_lay->addWidget(scroll);
    auto* routing_holder = new QVBoxLayout();
    routing_holder->setContentsMargins(12, 10, 12, 10);
    routing_holder->addWidget(routing);
    lay->addLayout(routing_holder, 1);

    auto* bottom = new QHBoxLayout();
    bottom->setContentsMargins(12, 8, 12, 8);
    // Wrapped for the same reason as Refresh Printers: the bool of clicked would otherwise land in
    // `announce`.
    add_button(bottom, "💾 Save Routing", [this] { _save_routing(); });
    add_button(bottom, "🧪 Test Print to Each Mapped Printer", &App::_test_each_mapped);
    bottom->addStretch(1);
    lay->addLayout(bottom);
    nb->addTab(page, "🖨 Printers && Routing");  // && shows one ampersand, not a shortcut
}

void App::_refresh_printers(bool ask_states) {
    // The saved settings name the manual connection to ask: unsaved form edits count only once saved.
    std::shared_ptr<Settings> asked;
    // Without `ask_states` the pointer stays null and the discovery gets no settings. With it, the
    // work gets a snapshot of its own, apart from later changes in the window.
    if (ask_states) asked = std::make_shared<Settings>(cfg->snapshot());
    // A counter instead of a flag, so that of two overlapping discoveries the first to finish does
    // not make it look as if none were running. It goes up before the start and down when the
    // result arrives.
    ++discoveries_running_;
    run_async("refresh_printers", button("🔄 Refresh Printers"), [asked] { return run_discovery(asked); },
              [this](Discovery d) {
                  --discoveries_running_;
                  apply_discovery(std::move(d));
              });
}

// Takes over the result of a discovery. The order matters: `discovered` is replaced first because
// the default list and the grid are both filled from it, and a waiting start to listen comes last,
// when all of that is in place.
void App::apply_discovery(Discovery d) {
    // An error is logged but does not end the call: the printers that came with it, possibly none,
    // still replace the old list.
    if (d.error) _log("Discovery error: " + *d.error, "error");
    discovered = std::move(d.printers);
    if (discovered.empty()) {
        printers_label->setText(
            "No printers detected. Install your Xprinter via the OS print system (Windows: Add Printer, macOS: "
            "System Settings → Printers), then click Refresh.");
    } else {
        QStringList lines;
        for (const auto& p : discovered) lines << "  • " + QString::fromStdString(p.label());
        printers_label->setText(lines.join("\n"));
    }
    printers_label->setAccessibleDescription(printers_label->text());  // read out after its name
    // When no states came back, the label keeps its earlier text.
    if (!d.states.empty()) {
        QStringList lines{"Status of the printers:"};
        for (const auto& l : d.states) lines << QString::fromStdString(l);
        printer_states_label->setText(lines.join("\n"));
        printer_states_label->setAccessibleDescription(printer_states_label->text());
        printer_states_label->setVisible(true);
    }
    fill_default_options();
    _log("🔄 Discovered " + std::to_string(discovered.size()) + " printer(s).", "success");
    // The rows hold their own copy of the printer options, so a new list of printers means
    // building them again.
    _rebuild_category_grid();
    discovered_once_ = true;
    // Cleared before _start(), so one request to listen leads to one start, and later discoveries
    // do not start it again.
    if (listen_pending_) {
        listen_pending_ = false;
        _start();
    }
}

void App::fill_default_options() {
    const QSignalBlocker quiet(default_combo);  // filling is no choice of the operator's
    // The operator's unsaved choice stands; otherwise the stored one.
    const std::string wanted =
        default_touched_ ? selected_key(default_combo) : key_text(cfg->get("default_printer"));
    // clear() loses the selection, which is why `wanted` had to be worked out before it.
    default_combo->clear();
    default_combo->addItem(NO_PRINTER_OPTION, QString());
    for (const auto& p : discovered) default_combo->addItem(option_label(p), QString::fromStdString(p.key));
    // Index 0 is the "no printer" entry. With two printers found and a wanted key that is neither,
    // findData() gives -1 and the key is added as item 3 and selected, so a printer that is
    // switched off does not lose its setting.
    int at = 0;
    if (!wanted.empty()) {
        at = default_combo->findData(QString::fromStdString(wanted), KEY_ROLE);
        if (at < 0) at = add_missing_key(default_combo, wanted);
    }
    default_combo->setCurrentIndex(at);
}

void App::_refresh_categories() {
    // The work captures local copies because apply_discovery() may replace `discovered` while the
    // categories are still loading.
    auto cfg_ref = cfg;
    auto found = discovered;
    run_async("load_categories", button("📥 Load Main Categories"),
              [cfg_ref, found] { return load_main_categories(cfg_ref, found); }, [this](CategoryLoad r) {
                  if (r.error) {
                      _log("❌ Could not load main categories: " + *r.error, "error");
                      // Said where the operator clicked, not only in the log (an empty backend address).
                      MessageBoxes::show(this, BoxKind::error, "Could not load main categories",
                                         QString::fromStdString(outside_text(*r.error)));
                      // After an error the categories, the note and the grid stay as they were.
                      return;
                  }
                  main_categories = std::move(r.categories);
                  _log("📥 Loaded " + std::to_string(main_categories.size()) + " main categories.", "success");
                  const std::string when = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M");
                  keep_categories(main_categories, when);
                  // The note belongs to a list read from the file. It must be emptied before the
                  // rebuild, which shows it whenever it has text.
                  categories_note_.clear();
                  _rebuild_category_grid();
              });
}

namespace {
// The Main Categories as last loaded, beside the settings: the routing shows at once at the next start.
std::filesystem::path categories_file() { return beside_settings("_categories.json"); }
}  // namespace

// Stores only the id and the name of each category, the two fields the grid reads, along with the
// time for the note.
void App::keep_categories(const std::vector<Json>& categories, const std::string& when) {
    Json kept = {{"loaded_at", when}, {"categories", Json::array()}};
    for (const Json& c : categories)
        kept["categories"].push_back({{"id", field(c, "id")}, {"name", field(c, "name")}});
    try {
        replace_file_atomically(categories_file(), kept.dump(2));
    } catch (const std::exception&) {
        // Only a convenience: the next start shows "(no categories loaded)" again.
    }
}

void App::show_kept_categories() {
    std::ifstream in(categories_file(), std::ios::binary);
    // No file is the normal case before the first successful load; the grid then shows its "no
    // categories" text.
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    try {
        const Json kept = parse_json_checked(text);
        const Json& list = field(kept, "categories");
        // An unsuitable or empty list leaves main_categories untouched. A file that cannot be
        // parsed has the same effect, as the exception comes before the assignment.
        if (!list.is_array() || list.empty()) return;
        main_categories.assign(list.begin(), list.end());
        categories_note_ = "Main Categories as loaded at " + filled_text(kept, "loaded_at") +
                           "; 📥 Load Main Categories to see changes since.";
    } catch (const std::exception&) {
    }
}

// Builds all rows anew from main_categories, `discovered` and the stored routes. Every call
// replaces the widgets, so no pointer to a row may be kept outside cat_row_widgets.
void App::_rebuild_category_grid() {
    // takeAt() hands the layout item over to the caller, hence the delete; the widget in it is
    // separate and is removed by deleteLater(), once control is back in the event loop. The
    // stretch is an item without a widget.
    while (QLayoutItem* item = cat_layout_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    // Both maps describe the rows just removed. Old entries would leave _save_routing() with
    // pointers to deleted lists.
    cat_row_widgets.clear();
    row_initial_index_.clear();
    auto add_row = [&](QWidget* w) { cat_layout_->addWidget(w); };

    // With no rows the maps stay empty, so a save in this state leaves the stored routes as they
    // are.
    if (main_categories.empty()) {
        auto* none = new QLabel("(no categories loaded — click 📥 Load Main Categories)", cat_inner);
        none->setObjectName("no_categories");
        none->setStyleSheet("QLabel { background: " + css(BRAND_LIGHT_BG) + "; color: #64748B; padding: 8px; }");
        none->setAccessibleName(none->text());
        none->setTextFormat(Qt::PlainText);
        add_row(none);
        cat_layout_->addStretch(1);
        return;
    }

    if (!categories_note_.empty()) {
        auto* note = new QLabel(QString::fromStdString(categories_note_), cat_inner);
        note->setObjectName("categories_note");
        note->setTextFormat(Qt::PlainText);
        note->setStyleSheet("QLabel { color: #64748B; padding: 4px 8px; }");
        note->setAccessibleName(note->text());
        add_row(note);
    }
    auto* header = new QWidget(cat_inner);
    header->setObjectName("grid_header");
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setStyleSheet("#grid_header { background: " + css(BRAND_DARK) + "; }");
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(0, 0, 0, 0);
    // Measured once and used for the header and the rows, so that the columns line up. The fixed
    // width is 30 average characters plus 16 for the padding of 8 on each side; at 7 pixels per
    // character that is 226.
    const int char_w = QFontMetrics(brand_font("Helvetica", 10, true)).averageCharWidth();
    for (const char* text : {"Main Category", "Assigned Printer"}) {
        auto* cell = new QLabel(text, header);
        cell->setFont(brand_font("Helvetica", 10, true));
        cell->setStyleSheet("QLabel { color: white; padding: 6px 8px; }");
        cell->setAccessibleName(text);
        if (std::string(text) == "Main Category") cell->setFixedWidth(char_w * 30 + 16);
        hl->addWidget(cell, std::string(text) == "Main Category" ? 0 : 1);
    }
    add_row(header);

    const Json routes = cfg->get("category_printer_map");
    int index = 0;
    for (const Json& cat : main_categories) {
        // The id as text links three things: the row in cat_row_widgets, its starting index and
        // the route in the stored map.
        const std::string id = id_text(field(cat, "id"));
        auto* row = new QWidget(cat_inner);
        row->setObjectName("grid_row");
        row->setAttribute(Qt::WA_StyledBackground, true);
        row->setStyleSheet(QString("#grid_row { background: %1; }").arg(index % 2 == 0 ? "white" : "#F1F5F9"));
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        auto* name = new QLabel(QString::fromStdString(filled_text(cat, "name")), row);
        name->setTextFormat(Qt::PlainText);  // a name is a name, never markup
        // Left in every script, Arabic and Hebrew included, like the rest of the grid.
        name->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
        name->setFont(brand_font("Helvetica", 10, true));
        name->setStyleSheet("QLabel { color: " + css(BRAND_DARK) + "; padding: 4px 8px; }");
        name->setFixedWidth(char_w * 30 + 16);
        name->setAccessibleName(name->text());
        rl->addWidget(name);
        auto* combo = new PrinterCombo(row);
        combo->addItem(UNASSIGNED_OPTION, QString());
        for (const auto& p : discovered) combo->addItem(option_label(p), QString::fromStdString(p.key));
        const std::string routed = routes.is_object() ? filled_text(routes, id) : std::string();
        // No route selects 0, the unassigned entry. Printers follow in the order of `discovered`,
        // so a route to the second one selects 2. A result of -1 means the routed printer was not
        // found, and its key is added as an extra entry.
        int at = routed.empty() ? 0 : combo->findData(QString::fromStdString(routed), KEY_ROLE);
        if (at < 0) at = add_missing_key(combo, routed);
        combo->setCurrentIndex(at);
        combo->setAccessibleName(name->text());
        combo->setMinimumWidth(char_w * 30);
        rl->addWidget(combo, 1);
        rl->setContentsMargins(0, 4, 8, 4);
        cat_row_widgets[id] = combo;
        // Taken after the stored route was selected, so it marks "unchanged" for _save_routing().
        // An added entry for a missing printer counts as unchanged too, which keeps its route.
        row_initial_index_[id] = combo->currentIndex();
        add_row(row);
        ++index;
    }
    auto* spacer = new QLabel(" ", cat_inner);
    spacer->setStyleSheet("QLabel { background: " + css(BRAND_LIGHT_BG) + "; }");
    add_row(spacer);
    cat_layout_->addStretch(1);
    for (auto* label : cat_inner->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    // Rows made now would come last in the keyboard's order; they belong before the bottom buttons.
    QWidget* prev = default_combo;
    // Chains the keyboard order link by link: with two categories it runs default list, first row,
    // second row, Save Routing, Test Print.
    for (const Json& cat : main_categories) {
        QComboBox* row_box = cat_row_widgets[id_text(field(cat, "id"))];
        QWidget::setTabOrder(prev, row_box);
        prev = row_box;
    }
    // These buttons are made at the end of _build_routing(), so the grid must not be rebuilt
    // before that has run through.
    for (const char* text : {"💾 Save Routing", "🧪 Test Print to Each Mapped Printer"}) {
        QWidget::setTabOrder(prev, button(text));
        prev = button(text);
    }
}

// Merges the operator's changes into the stored routing, then writes it. False means the file was
// not saved; `announce` decides only about the box after a successful save.
bool App::_save_routing(bool announce) {
    // What the operator could not see or did not change stays as stored: as the file holds it now, edits
    // made by hand while the window was open included.
    const ConfigLoadResult on_disk = load_config_checked();
    // If the file could not be loaded properly, the settings in memory serve as the base.
    const Json now = on_disk.problem ? cfg->snapshot() : on_disk.record;
    std::string default_key = key_text(field(now, "default_printer"));
    // Only a default the operator touched replaces the stored one; an untouched list has no say,
    // even if the file has changed since.
    if (default_touched_) default_key = selected_key(default_combo);
    const Json stored = field(now, "category_printer_map");
    // Anything other than an object is replaced by an empty one, so the edits below have a map to
    // work on.
    Json routes = stored.is_object() ? stored : Json::object();
    for (const auto& [id, combo] : cat_row_widgets) {
        // A row that started at 2 and is still at 2 is skipped, so the file's route stands. Moved
        // to 0, it has an empty key and its route is erased; moved to 3, it stores that printer's
        // key. Routes of categories without a row are never visited and so survive.
        if (combo->currentIndex() == row_initial_index_[id]) continue;
        const std::string key = selected_key(combo);
        if (key.empty())
            routes.erase(id);
        else
            routes[id] = key;
    }
    cfg->set("default_printer", default_key);
    cfg->set("category_printer_map", routes);
    if (!save_settings_file("Save Routing", {"default_printer", "category_printer_map"})) return false;
    // The new starting point is set only after a successful save. After a failed one the rows
    // still count as changed, and the next save takes them up again.
    for (const auto& [id, combo] : cat_row_widgets) row_initial_index_[id] = combo->currentIndex();
    default_touched_ = false;
    // Counts the whole map, including routes whose categories are not in the grid: five stored
    // routes with one cleared here are reported as 4.
    const std::string n = std::to_string(routes.size());
    _log("💾 Routing saved — default=" + (default_key.empty() ? std::string("(none)") : default_key) + ", " + n +
             " category routes.",
         "success");
    if (announce)
        MessageBoxes::show(this, BoxKind::information, "Saved",
                           QString::fromStdString("Routing saved.\nDefault printer + " + n + " category routes."));
    return true;
}

void App::_test_each_mapped() {
    // Saved first, so the test goes where bills will; the box that follows says what was sent where.
    if (!_save_routing(false)) return;
    std::vector<std::string> keys;
    // Keeps each key once, in the order of first appearance, so a printer serving several
    // categories is tested once. Default A with routes to A, B and A gives A, B.
    auto add = [&](const std::string& k) {
        if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    };
    add(key_text(cfg->get("default_printer")));
    const Json routes = cfg->get("category_printer_map");
    // key_text() turns null and similar values into an empty key, which `add` drops.
    if (routes.is_object())
        for (const auto& [id, key] : routes.items()) add(key_text(key));
    if (keys.empty()) {
        MessageBoxes::show(this, BoxKind::information, "Nothing to test", "No printers are mapped yet.");
        // No action is started on this path, so the signal is sent by hand, under the name
        // run_async() is given below.
        Q_EMIT action_finished("test_each_mapped");
        return;
    }
    // Copied for the same reason as in _refresh_categories(): the list of printers may change
    // during the test.
    auto cfg_ref = cfg;
    auto found = discovered;
    run_async("test_each_mapped", button("🧪 Test Print to Each Mapped Printer"),
              [cfg_ref, found, keys] { return test_each_mapped(cfg_ref, found, keys); },
              [this](std::vector<Line> lines) {
                  apply_lines(lines);
                  QString said = "Routing saved. Test tickets, marked \"" + QString::fromUtf8(TEST_MARK) + "\":";
                  bool failed = false;
                  // Every line goes into the box in order, and a single one at level "error" is
                  // enough to turn it into a warning.
                  for (const auto& [level, line] : lines) {
                      said += "\n" + QString::fromStdString(line).trimmed();
                      failed = failed || level == "error";
                  }
                  MessageBoxes::show(this, failed ? BoxKind::warning : BoxKind::information, "Test prints", said);
              });
}

}  // namespace mb::ui
