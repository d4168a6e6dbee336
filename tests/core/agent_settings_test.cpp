// What the code sees of a settings record: every form a person or an old version may have written.
#include <gtest/gtest.h>

#include <functional>

#include "core/agent_settings.hpp"

namespace {

using mb::Json;
using namespace std::chrono_literals;

// Feeds hand-written JSON records to read_agent_settings and checks the typed settings and the
// list of problems that come back. The first test covers durations: null gives the default
// silently, while a value out of range or unreadable still gives a usable wait but adds a problem.
// The second covers on/off keys, and the last walks a table with one row per model key, reading it
// from an empty record and then from one holding that key alone. The reader is called afresh for
// each record, so no state passes between cases.
TEST(AgentSettings, DurationsAreClampedWhateverTheirForm) {
    struct Case {
        Json poll;
        std::chrono::seconds want;
        bool problem;
    } cases[] = {
        {Json(), 5s, false},
        {Json(7), 7s, false},
        {Json(" 12 "), 12s, false},
        {Json(3.7), 3s, false},
        // A whole number as text past any integer a wait can hold: the bound, said once.
        {Json("10000000000"), 86400s, true},
        {Json("99999999999999999999999"), 86400s, true},
        {Json(1e300), 86400s, true},
        {Json(-5), 5s, true},
        {Json("2.5"), 5s, true},
        {Json("soon"), 5s, true},
        {Json::array(), 5s, true},
    };
    // Numbers and text differ here: 3.7 is cut to 3 s, but "2.5" as text is refused and gives 5 s
    // with a problem.
    for (const auto& c : cases) {
        const auto s = mb::read_agent_settings(Json{{"poll_seconds", c.poll}});
        EXPECT_EQ(s.poll, c.want) << c.poll.dump();
        EXPECT_EQ(!s.problems.empty(), c.problem) << c.poll.dump();
    }
    // Both minute keys stop at one week, 7 * 24 * 60 = 10080 minutes, whether the excess is text
    // (1e12) or a number (1e308). Text 1e400 is beyond the largest double, about 1.8e308, so it is
    // not clamped: the key falls back to its 20 s default.
    const auto s = mb::read_agent_settings(
        Json{{"retry_minutes", "1e12"}, {"catch_up_minutes", 1e308}, {"spool_timeout_seconds", "1e400"}});
    EXPECT_EQ(s.retry_limit, std::chrono::minutes(7 * 24 * 60));
    EXPECT_EQ(s.catch_up, std::chrono::minutes(7 * 24 * 60));
    EXPECT_EQ(s.spool_timeout, 20s) << "a number no double holds is no number";
}

TEST(AgentSettings, SwitchesFollowTheFilledRule) {
    // Null counts as not set and keeps the default, which is on for both keys read here. The other
    // values go by whether they are empty: "no" switches on because it is text with something in
    // it.
    struct Case {
        Json value;
        bool on;
    } cases[] = {{Json(), true}, {Json(true), true},     {Json(false), false}, {Json(0), false},
                 {Json(0.0), false}, {Json(""), false}, {Json(1), true},       {Json("no"), true}};
    for (const auto& c : cases) {
        const auto s = mb::read_agent_settings(Json{{"realtime", c.value}, {"failover_to_default", c.value}});
        EXPECT_EQ(s.realtime, c.on) << c.value.dump();
        EXPECT_EQ(s.failover_to_default, c.on) << c.value.dump();
    }
}

// Every key: what an empty record gives, and what a stored loose form gives. A key added to the model
// without a row here fails the first check.
TEST(AgentSettings, EveryKeyReadsItsDefaultAndItsLooseForm) {
    using mb::AgentSettings;
    using Seen = std::function<Json(const AgentSettings&)>;
    // Compared in milliseconds so that fractions show: half a minute reads as 30000, which a count
    // of whole minutes would cut to 0.
    auto ms = [](auto d) { return Json(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    struct Row {
        const char* key;
        Seen seen;
        Json by_default;  // as seen from an empty record
        Json stored;      // a form a person may write
        Json read;        // as seen from that form
    };
    // The paper_width row views two fields because one key sets both: 58mm also takes width_chars
    // from 48 to 32. In the map row, c2 has empty text for its printer and is left out of the
    // routes. The lambdas that use ms hold it by reference, so it must outlive the table.
    const Row rows[] = {
        {"supabase_url", [](const AgentSettings& s) { return Json(s.supabase_url); }, "", " https://x.example ", "https://x.example"},
        {"supabase_anon_key", [](const AgentSettings& s) { return Json(s.supabase_anon_key); }, "", " k ", "k"},
        {"storefront_id", [](const AgentSettings& s) { return Json(s.agent_id); }, "", 42, "42"},
        {"paper_width", [](const AgentSettings& s) { return Json{s.paper_width, s.width_chars}; }, Json{"80mm", 48}, "58mm",
         Json{"58mm", 32}},
        {"poll_seconds", [&](const AgentSettings& s) { return ms(s.poll); }, 5000, "9", 9000},
        {"open_cash_drawer", [](const AgentSettings& s) { return Json(s.open_cash_drawer); }, false, 1, true},
        {"default_printer", [](const AgentSettings& s) { return Json(s.default_printer); }, "", "cups:Counter", "cups:Counter"},
        {"category_printer_map", [](const AgentSettings& s) { return s.routes; }, Json::object(),
         Json{{"c1", "cups:Kitchen"}, {"c2", ""}}, Json{{"c1", "cups:Kitchen"}}},
        {"manual_kind", [](const AgentSettings& s) { return Json(s.manual.kind); }, "usb", "Network", "network"},
        {"usb_vendor_id", [](const AgentSettings& s) { return s.manual.usb_vendor_id; }, "0x0483", "0x0416", "0x0416"},
        {"usb_product_id", [](const AgentSettings& s) { return s.manual.usb_product_id; }, "0x5743", "0x5011", "0x5011"},
        {"network_host", [](const AgentSettings& s) { return s.manual.network_host; }, "192.168.0.100", "10.0.0.9", "10.0.0.9"},
        {"network_port", [](const AgentSettings& s) { return s.manual.network_port; }, 9100, "9101", "9101"},
        {"serial_port", [](const AgentSettings& s) { return s.manual.serial_port; }, "/dev/tty.usbserial", "/dev/ttyUSB0",
         "/dev/ttyUSB0"},
        {"serial_baudrate", [](const AgentSettings& s) { return s.manual.serial_baudrate; }, 9600, 19200, 19200},
        {"catch_up_minutes", [&](const AgentSettings& s) { return ms(s.catch_up); }, 15 * 60000, "60", 60 * 60000},
        {"retry_minutes", [&](const AgentSettings& s) { return ms(s.retry_limit); }, 30 * 60000, 0.5, 30000},
        {"spool_timeout_seconds", [&](const AgentSettings& s) { return ms(s.spool_timeout); }, 20000, "2.5", 2500},
        {"overdue_seconds", [&](const AgentSettings& s) { return ms(s.overdue); }, 60000, "1", 1000},
        {"failover_to_default", [](const AgentSettings& s) { return Json(s.failover_to_default); }, true, false, false},
        {"text_as_image", [](const AgentSettings& s) { return Json(static_cast<int>(s.text_as_image)); },
         static_cast<int>(mb::TextAsImage::automatic), "always", static_cast<int>(mb::TextAsImage::always)},
        {"realtime", [](const AgentSettings& s) { return Json(s.realtime); }, true, "", false},
        {"notices", [](const AgentSettings& s) { return Json(s.notices); }, true, 0, false},
        {"start_at_login", [](const AgentSettings& s) { return Json(s.start_at_login); }, false, true, true},
        {"standby", [](const AgentSettings& s) { return Json(s.standby); }, false, true, true},
    };
    std::vector<std::string> model, table;
    for (const auto& k : mb::SETTING_KEYS()) model.emplace_back(k.key);
    for (const Row& r : rows) table.emplace_back(r.key);
    // Comparing whole lists also catches an extra, repeated or misplaced row. ASSERT ends the test
    // here, before values are read from a table that does not match.
    ASSERT_EQ(table, model) << "a row per key, in the file's order";

    const AgentSettings defaults = mb::read_agent_settings(Json::object());
    EXPECT_TRUE(defaults.problems.empty());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.seen(defaults), r.by_default);
        const AgentSettings set = mb::read_agent_settings(Json{{r.key, r.stored}});
        EXPECT_EQ(r.seen(set), r.read);
        // gtest evaluates the streamed part only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(set.problems.empty()) << set.problems.front();
    }
}

}  // namespace
