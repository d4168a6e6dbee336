// The Settings tab: the agent's identity, paper, poll interval, manual connection, and its controls.
#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/loose.hpp"
#include "ui/app.hpp"
#include "ui/brand.hpp"
#include "ui/message_boxes.hpp"

namespace mb::ui {

namespace {
// The Advanced group's on/off settings.
struct SwitchField {
    // The settings key, used as is by _collect, field_value and show_saved; the pointer to member
    // below reads the same setting from a typed AgentSettings.
    const char* key;
    const char* text;
    bool AgentSettings::*member;
};
constexpr SwitchField SWITCH_FIELDS[] = {
    {"failover_to_default", "Print a failed ticket on the default printer", &AgentSettings::failover_to_default},
    {"realtime", "Instant printing (Realtime wake-ups)", &AgentSettings::realtime},
    {"notices", "Tray notices when a printer needs someone", &AgentSettings::notices},
    {"start_at_login", "Start when I log in", &AgentSettings::start_at_login},
    {"standby", "Standby on this storefront", &AgentSettings::standby},
};
}  // namespace

namespace {

// Where a field stands: the main form, the manual fallback group, or the advanced group.
enum class Place { main, manual, advanced };

// One row of the form. The key names both the stored setting and the entry in vars, so a lookup by
// key finds the widget.
struct FormField {
    const char* key;
    const char* label;
    QStringList choices;  // empty: a text entry
    // Halved when the minimum width is set: 58 asks for about 29 average characters. The field can
    // still grow with its column.
    int width_chars;
    Place place;
    // Lower case, since show_manual_fields lowers the Type before comparing. Null means the row is
    // not tied to a Type.
    const char* kind = nullptr;  // a manual field shown only for this Type
};

// Built once, on the first call, and alive until the program ends, so callers may hold the
// reference. Rows of one place appear in the order listed.
const std::vector<FormField>& form_fields() {
    static const std::vector<FormField> fields = {
        {"supabase_url", "Backend Address", {}, 58, Place::main},
        {"supabase_anon_key", "Backend Key", {}, 58, Place::main},
        {"storefront_id", "Printer Agent ID (Vendor/Storefront ID)", {}, 58, Place::main},
        {"paper_width", "Paper Width", {"58mm", "80mm"}, 30, Place::main},
        {"poll_seconds", "Poll Interval (s)", {}, 58, Place::main},
        {"manual_kind", "Type", {"USB", "Network", "Serial"}, 24, Place::manual},
        {"usb_vendor_id", "USB VID", {}, 30, Place::manual, "usb"},
        {"usb_product_id", "USB PID", {}, 30, Place::manual, "usb"},
        {"network_host", "IP", {}, 30, Place::manual, "network"},
        {"network_port", "Port", {}, 30, Place::manual, "network"},
        {"serial_port", "Serial", {}, 30, Place::manual, "serial"},
        {"serial_baudrate", "Baud", {}, 30, Place::manual, "serial"},
        {"catch_up_minutes", "Catch-up (min, default 15)", {}, 30, Place::advanced},
        {"retry_minutes", "Retry for (min, default 30)", {}, 30, Place::advanced},
        {"spool_timeout_seconds", "Spool time-out (s, default 20)", {}, 30, Place::advanced},
        {"text_as_image", "Draw text the printer lacks", {"auto", "always", "never"}, 24, Place::advanced},
    };
    return fields;
}

QString shown_value(const Json& v) {
    if (v.is_null()) return {};
    return QString::fromStdString(value_text(v));
}

// Gives the text untrimmed, and an empty string for a widget that is neither a line edit nor a
// combo box. A new kind of field widget needs a branch here, or it would be collected as empty.
QString field_text(QWidget* w) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return {};
}

}  // namespace

void App::_build_settings(QTabWidget* nb) {
    auto* page = new QWidget(nb);
    auto* grid = new QGridLayout(page);
    grid->setColumnStretch(1, 1);
    auto* group = new QGroupBox("Manual fallback (used only if no OS printers are available)", page);
    group->setAccessibleName(group->title());
    auto* ggrid = new QGridLayout(group);
    ggrid->setColumnStretch(1, 1);
    auto* advanced = new QGroupBox("Advanced", page);
    advanced->setAccessibleName(advanced->title());
    auto* agrid = new QGridLayout(advanced);
    agrid->setColumnStretch(1, 1);

    const QFontMetrics fm(page->font());
    const Json snap = cfg->snapshot();
    int row = 0, grow = 0, arow = 0;
    for (const auto& entry : form_fields()) {
        QWidget* parent = entry.place == Place::manual     ? static_cast<QWidget*>(group)
                          : entry.place == Place::advanced ? static_cast<QWidget*>(advanced)
                                                           : page;
        auto* label = new QLabel(entry.label, parent);
        label->setAccessibleName(entry.label);
        QWidget* fieldw = nullptr;
        const Json& stored = field(snap, entry.key);
        if (entry.choices.isEmpty()) {
            auto* e = new QLineEdit(shown_value(stored), parent);
            connect(e, &QLineEdit::returnPressed, this, &App::_save);  // Enter in a field saves, as in any form
            if (std::string(entry.key) == "supabase_anon_key") e->setEchoMode(QLineEdit::Password);  // shown on Show
            fieldw = e;
        } else {
            auto* c = new QComboBox(parent);
            c->addItems(entry.choices);
            // A stored value that is none of the choices is shown as stored.
            const QString value = shown_value(stored);
            if (!snap.contains(entry.key)) {
                c->setCurrentIndex(0);
            } else if (c->findText(value) < 0) {
                c->addItem(value);
                c->setCurrentIndex(c->count() - 1);
            } else {
                c->setCurrentIndex(c->findText(value));
            }
            fieldw = c;
        }
        fieldw->setAccessibleName(entry.label);
        fieldw->setMinimumWidth(fm.averageCharWidth() * entry.width_chars / 2);
        label->setBuddy(fieldw);
        vars.emplace_back(entry.key, fieldw);
        if (entry.kind) manual_fields_.push_back({entry.kind, label, fieldw});
        if (entry.place == Place::manual) {
            label->setContentsMargins(8, 3, 8, 3);
            ggrid->addWidget(label, grow, 0, Qt::AlignLeft);
            ggrid->addWidget(fieldw, grow, 1);
            ++grow;
        } else if (entry.place == Place::advanced) {
            label->setContentsMargins(8, 3, 8, 3);
            agrid->addWidget(label, arow, 0, Qt::AlignLeft);
            agrid->addWidget(fieldw, arow, 1);
            ++arow;
        } else if (std::string(entry.key) == "supabase_anon_key") {
            label->setContentsMargins(10, 5, 10, 5);
            grid->addWidget(label, row, 0, Qt::AlignLeft);
            auto* line = new QHBoxLayout();
            line->addWidget(fieldw, 1);
            auto* show = new QCheckBox("Show", page);
            show->setAccessibleName("Show");
            connect(show, &QCheckBox::toggled, this, [fieldw](bool on) {
                qobject_cast<QLineEdit*>(fieldw)->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
            });
            line->addWidget(show);
            grid->addLayout(line, row, 1);
            ++row;
        } else {
            label->setContentsMargins(10, 5, 10, 5);
            grid->addWidget(label, row, 0, Qt::AlignLeft);
            grid->addWidget(fieldw, row, 1);
            ++row;
        }
    }

    drawer_var = new QCheckBox("Open cash drawer after each print", page);
    drawer_var->setAccessibleName(drawer_var->text());
    drawer_var->setChecked(field(snap, "open_cash_drawer").is_boolean() && field(snap, "open_cash_drawer").get<bool>());
    grid->addWidget(drawer_var, row++, 1, Qt::AlignLeft);
    grid->addWidget(group, row++, 0, 1, 2);
    // The optional settings, each with its default in its label; switches as boxes.
    const AgentSettings typed_now = cfg->typed();
    for (const SwitchField& f : SWITCH_FIELDS) {
        auto* box = new QCheckBox(f.text, advanced);
        box->setAccessibleName(f.text);
        box->setChecked(typed_now.*f.member);
        agrid->addWidget(box, arow++, 1, Qt::AlignLeft);
        switches_.emplace_back(f.key, box);
        // Acts when ticked, as such a box does everywhere: saved alone, the rest of the form left as typed.
        if (std::string(f.key) == "start_at_login")
            connect(box, &QCheckBox::clicked, this, [this](bool on) { save_start_at_login(on); });
    }
    grid->addWidget(advanced, row++, 0, 1, 2);
    // Who else listens for this storefront, and which of them prints: two tills never both print.
    auto* agents = new QGroupBox("Agents listening for this storefront", page);
    agents->setAccessibleName(agents->title());
    auto* alay = new QVBoxLayout(agents);
    agents_lbl = new QLabel(agents);
    agents_lbl->setObjectName("listening_agents");
    agents_lbl->setTextFormat(Qt::PlainText);
    agents_lbl->setWordWrap(true);
    alay->addWidget(agents_lbl);
    grid->addWidget(agents, row++, 0, 1, 2);
    show_listening_agents();
    // The manual fields follow the Type chosen: the others keep their values, out of the way.
    if (auto it = std::find_if(vars.begin(), vars.end(), [](const auto& v) { return v.first == "manual_kind"; });
        it != vars.end())
        if (auto* type = qobject_cast<QComboBox*>(it->second)) {
            connect(type, &QComboBox::currentTextChanged, this, [this](const QString&) { show_manual_fields(); });
        }
    show_manual_fields();
    remember_shown();

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto add = [&](const QString& text, void (App::*action)()) {
        auto* b = new QPushButton(text, page);
        b->setAccessibleName(text);
        connect(b, &QPushButton::clicked, this, action);
        buttons->addWidget(b);
        return b;
    };
    add("💾 Save", &App::_save);
    add("🔍 Preview Sample", &App::_preview_sample);
    add("🖨 Print Test Receipt", &App::_print_test);
    start_btn = add("▶ Start Listening", &App::_start);
    stop_btn = add("⏹ Stop", &App::_stop);
    stop_btn->setEnabled(false);
    buttons->addStretch(1);
    grid->addLayout(buttons, row++, 0, 1, 2);
    grid->setRowStretch(row, 1);

    // The keyboard follows the layout: the cash-drawer box sits between the main fields and the group.
    std::vector<QWidget*> order;
    for (const auto& [key, w] : vars)
        if (w->parentWidget() == page) order.push_back(w);
    order.push_back(drawer_var);
    for (const auto& [key, w] : vars)
        if (w->parentWidget() == group) order.push_back(w);
    for (const auto& [key, w] : vars)
        if (w->parentWidget() == advanced) order.push_back(w);
    for (const auto& [key, box] : switches_) order.push_back(box);
    for (auto* b : page->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) order.push_back(b);
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
    settings_page = page;
    nb->addTab(page, "⚙  Settings");
}

// Gives every kind of field as text, so that values can be compared alike: "1" or "0" for a box,
// trimmed text for the rest, and an empty string for an unknown key.
QString App::field_value(const std::string& key) const {
    if (key == "open_cash_drawer") return drawer_var->isChecked() ? "1" : "0";
    for (const auto& [k, box] : switches_)
        if (k == key) return box->isChecked() ? "1" : "0";
    for (const auto& [k, w] : vars)
        if (k == key) return field_text(w).trimmed();
    return {};
}

// Records what the widgets show rather than what is stored, so trimming and added combo entries
// are already accounted for. Call it whenever the form has been filled from settings.
void App::remember_shown() {
    shown_at_load_.clear();
    for (const auto& [key, w] : vars) shown_at_load_[key] = field_value(key);
    shown_at_load_["open_cash_drawer"] = field_value("open_cash_drawer");
    for (const auto& [key, box] : switches_) shown_at_load_[key] = field_value(key);
}

void App::save_start_at_login(bool on) {
    cfg->set("start_at_login", on);
    try {
        save_config_keys(*cfg, {"start_at_login"});
    } catch (const std::exception& e) {
        _log(std::string("❌ Start when I log in: ") + e.what(), "error");
        MessageBoxes::show(this, BoxKind::error, "Save failed", QString::fromStdString(e.what()));
        return;
    }
    shown_at_load_["start_at_login"] = field_value("start_at_login");
    apply_start_at_login();
}

void App::show_saved(const Json& record) {
    // Empty vars means the tab has not been built, so drawer_var and the fields below cannot be
    // used yet.
    if (vars.empty()) return;
    const AgentSettings typed = read_agent_settings(record);
    for (const auto& [key, w] : vars) {
        const QString value = shown_value(field(record, key));
        // Text that already matches apart from outer spaces is left alone, which keeps the cursor
        // where the user has it.
        if (auto* e = qobject_cast<QLineEdit*>(w); e && e->text().trimmed() != value) e->setText(value);
        // A key absent from the record leaves the current choice standing. An unlisted value is
        // added first, so the search that follows finds an index either way.
        if (auto* c = qobject_cast<QComboBox*>(w); c && c->currentText() != value && record.contains(key)) {
            if (c->findText(value) < 0) c->addItem(value);
            c->setCurrentIndex(c->findText(value));
        }
    }
    drawer_var->setChecked(is_filled(field(record, "open_cash_drawer")));
    for (const auto& [key, box] : switches_)
        for (const SwitchField& f : SWITCH_FIELDS)
            if (key == f.key) box->setChecked(typed.*f.member);
    remember_shown();
}

// Only visibility changes: hidden fields keep their text, and _collect still writes them.
// "Network" becomes "network" and leaves just the IP and Port rows beside the Type.
void App::show_manual_fields() {
    auto it = std::find_if(vars.begin(), vars.end(), [](const auto& v) { return v.first == "manual_kind"; });
    const std::string kind = it == vars.end() ? std::string() : to_lower_ascii(field_text(it->second).toStdString());
    for (const ManualField& f : manual_fields_) {
        // A Type none of the three (typed by hand) shows every field.
        const bool shown = kind == f.kind || (kind != "usb" && kind != "network" && kind != "serial");
        f.label->setVisible(shown);
        f.field->setVisible(shown);
    }
}

// Puts the form into cfg, first all fields as text, then the whole numbers again as numbers. Save,
// preview, test print and start call it first, so they work with what is on screen; writing the
// settings file is a separate step.
void App::_collect() {
    for (const auto& [key, w] : vars) cfg->set(key, field_text(w).trimmed().toStdString());
    cfg->set("open_cash_drawer", drawer_var->isChecked());
    for (const auto& [key, box] : switches_) cfg->set(key, box->isChecked());
    for (const char* key : {"network_port", "serial_baudrate", "poll_seconds", "catch_up_minutes", "retry_minutes",
                            "spool_timeout_seconds"}) {
        const Json v = cfg->get(key);
        const std::string t = v.is_string() ? v.get<std::string>() : std::string();
        // An optional sign and digits only: "7.5" and "abc" stay text.
        const std::size_t start = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        // Needs at least one digit after the sign: "9100" and "+15" pass, while "" and a lone "-"
        // stay text.
        if (t.size() > start && t.find_first_not_of("0123456789", start) == std::string::npos) {
            std::int64_t n = 0;
            // If the digits do not parse, as with a number too large for 64 bits, the text set
            // above remains.
            if (parse_whole_text(t, n)) cfg->set(key, n);
        }
    }
}

// Reached from the Save button and from Enter in a text field. When the file is not saved, it
// returns before the success message.
void App::_save() {
    _collect();
    if (!save_settings_file("Save", settings_keys())) return;
    _log("✅ Configuration saved.", "success");
    MessageBoxes::show(this, BoxKind::information, "Saved", "Configuration saved.");
}

void App::_preview_sample() {
    _collect();
    auto cfg_ref = cfg;
    auto found = discovered;
    // The text repeats the label given to the button in _build_settings, so change both together.
    // The job captures its own copies and not this; only the result handler touches the window.
    run_async("preview", button("🔍 Preview Sample"), [cfg_ref, found] { return preview_sample(cfg_ref, found); },
              [this](ActionResult r) {
                  // The log lines are applied before the error check, so they appear for a failed
                  // run as well.
                  apply_lines(r.lines);
                  if (r.error) {
                      MessageBoxes::show(this, BoxKind::error, "Preview failed", QString::fromStdString(*r.error));
                      return;
                  }
                  open_preview(QString::fromStdString(r.text));
              });
}

void App::open_preview(const QString& text) {
    // Qt::Window makes it a separate window although it has a parent. It is deleted when closed,
    // or along with the parent if still open.
    auto* win = new QWidget(this, Qt::Window);
    win->setAttribute(Qt::WA_DeleteOnClose);
    win->setWindowTitle("Sample Receipt Preview");
    win->resize(520, 720);
    auto* lay = new QVBoxLayout(win);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    auto* title = new QLabel("Sample Receipt Preview", win);
    title->setFont(brand_font("Helvetica", 13, true));
    title->setAlignment(Qt::AlignCenter);
    title->setAutoFillBackground(true);
    title->setStyleSheet("QLabel { color: white; background: " + css(BRAND_DARK) + "; padding: 10px 0; }");
    title->setAccessibleName(title->text());
    lay->addWidget(title);
    auto* area = new QPlainTextEdit(win);
    area->setObjectName("preview_text");
    area->setAccessibleName("Sample receipt");
    // Wrapping is off and the font is monospaced, so the receipt's columns line up as they were
    // laid out; long lines scroll instead.
    area->setLineWrapMode(QPlainTextEdit::NoWrap);
    area->setFont(mono_font(11));
    area->setStyleSheet("QPlainTextEdit { color: black; background: white; }");
    area->setPlainText(text);
    area->setReadOnly(true);
    auto* holder = new QVBoxLayout();
    holder->setContentsMargins(18, 18, 18, 18);
    holder->addWidget(area);
    lay->addLayout(holder, 1);
    auto* credit = new QLabel("Powered by Mealbrook", win);
    credit->setAlignment(Qt::AlignCenter);
    credit->setAutoFillBackground(true);
    credit->setStyleSheet("QLabel { color: " + css(MUTED_TEXT) + "; background: " + css(BRAND_LIGHT_BG) +
                          "; padding: 0 0 8px 0; }");
    credit->setAccessibleName(credit->text());
    lay->addWidget(credit);
    preview_windows.emplace_back(win);
    win->show();
}

void App::_print_test() {
    _collect();
    // With no printer discovered the receipt goes to the manual fallback, as a bill's would.
    std::string key = selected_key(default_combo);
    // The printer picked in the combo box wins, then the stored default if it is a string. If
    // neither is there, the key stays empty.
    if (key.empty()) {
        const Json stored = cfg->get("default_printer");
        key = stored.is_string() ? stored.get<std::string>() : std::string();
    }
    auto cfg_ref = cfg;
    auto found = discovered;
    run_async("print_test", button("🖨 Print Test Receipt"),
              [cfg_ref, found, key] { return print_test_receipt(cfg_ref, found, key); },
              [this](ActionResult r) {
                  apply_lines(r.lines);
                  if (r.error)
                      MessageBoxes::show(this, BoxKind::error, "Test print failed", QString::fromStdString(*r.error));
              });
}

void App::_start() {
    _collect();
    if (trim(value_text(cfg->get("storefront_id"))).empty()) {
        // Asked at login too, before any window was shown: the box stands over the Settings tab, the field
        // it asks for in front.
        bring_to_front();
        tabs->setCurrentWidget(settings_page);
        for (const auto& [key, w] : vars)
            if (key == "storefront_id") w->setFocus();
        MessageBoxes::show(this, BoxKind::warning, "Missing", "Please set the Printer Agent ID first.");
        return;
    }
    if (worker && worker->is_alive()) {
        _log("ℹ️ Already running.", "info");
        return;
    }
    if (discoveries_running_ > 0) {
        // Started now, the watcher would know no printer and send everything to the manual fallback.
        if (!listen_pending_) _log("ℹ️ Listening starts once the printer scan is done.", "info");
        listen_pending_ = true;
        return;
    }
    if (!save_settings_file("Start Listening", settings_keys())) return;
    QPointer<App> self(this);
    auto on_notice = [self](const Notice& n) {
        QMetaObject::invokeMethod(
            qApp, [self, n] {
                if (self) self->on_notice(n);
            },
            Qt::QueuedConnection);
    };
    try {
        // One listener per settings file, in this process or another.
        worker = make_listener(cfg, log_queue, discovered, on_notice);
    } catch (const AlreadyListening& e) {
        _log(std::string("❌ ") + e.what(), "error");
        MessageBoxes::show(this, BoxKind::error, "Already listening", QString::fromStdString(e.what()));
        return;
    } catch (const CannotListen& e) {
        _log(std::string("❌ ") + e.what(), "error");
        MessageBoxes::show(this, BoxKind::error, "Cannot listen", QString::fromStdString(e.what()));
        return;
    }
    stop_requested_ = false;
    worker->start();
    _set_status("● Listening", LISTENING_COLOR);
    start_btn->setText("✓ Listening…");
    start_btn->setAccessibleName(start_btn->text());
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
    update_tray();
}

// The flag is set before stop(), so it already holds when the worker ends. The worker object is
// kept: until it is no longer alive, pressing Start only logs that it is already running.
void App::_stop() {
    if (worker) {
        stop_requested_ = true;
        worker->stop();
        _log("Stopping…", "info");
    }
    set_idle();  // the Idle status among the rest
}

// Undoes the control changes made at the end of _start, accessible name included, so screen
// readers hear the same state as the button shows. Keep the two in step.
void App::set_idle() {
    _set_status("● Idle");
    start_btn->setText("▶ Start Listening");
    start_btn->setAccessibleName(start_btn->text());
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
    update_tray();
}

}  // namespace mb::ui
