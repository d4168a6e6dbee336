/*
 * Checks how the settings record travels between disk and memory. Most tests write a file in a
 * fresh temporary folder, load it or save over it, and then look at the record, the reported
 * problem and what the folder holds afterwards. Loading merges the file over DEFAULT_CONFIG() and
 * leaves the file alone; saving replaces it, but first puts aside a file it cannot read. The last
 * test uses no file: it shares one Settings object between a writing and a reading thread.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings.hpp"
#include "temp_dir.hpp"

using mb::Json;
using mbtest::read_file;
using mbtest::write_file;

namespace {

class SettingsFile : public ::testing::Test {
protected:
    mbtest::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::filesystem::path path = dir / ".mealbrook_printer.json";

    // Keeps the record's own order, so comparing the result with a list checks the order of keys
    // as well as their presence.
    std::vector<std::string> keys(const Json& j) {
        std::vector<std::string> k;
        for (auto& [key, v] : j.items()) k.push_back(key);
        return k;
    }
    std::vector<std::string> default_keys() { return keys(mb::DEFAULT_CONFIG()); }
    // Counts direct entries of any kind, so a temporary file left behind by a save shows up as one
    // too many.
    std::size_t file_count() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                                      std::filesystem::directory_iterator()));
    }
};

TEST_F(SettingsFile, DefaultsHoldEveryKeyInOrder) {
    // Spelled out by hand on purpose: other tests take their expected keys from DEFAULT_CONFIG()
    // and would follow a renamed or moved key without failing.
    const std::vector<std::string> expected = {
        "supabase_url", "supabase_anon_key", "storefront_id", "paper_width", "poll_seconds",
        "open_cash_drawer", "default_printer", "category_printer_map", "manual_kind", "usb_vendor_id",
        "usb_product_id", "network_host", "network_port", "serial_port", "serial_baudrate",
        // The agent's own, after the fifteen above: each saved with its default, so it can be seen and edited.
        "catch_up_minutes", "retry_minutes", "spool_timeout_seconds", "overdue_seconds", "failover_to_default", "text_as_image",
        "realtime", "notices", "start_at_login", "standby"};
    EXPECT_EQ(default_keys(), expected);
    const Json& d = mb::DEFAULT_CONFIG();
    EXPECT_EQ(d["paper_width"], "80mm");
    EXPECT_EQ(d["poll_seconds"], 5);
    EXPECT_EQ(d["category_printer_map"], Json::object());
    EXPECT_EQ(d["serial_port"], mb::IS_WIN ? "COM3" : "/dev/tty.usbserial");
    EXPECT_EQ(d["network_port"], 9100);
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
    auto r = mb::load_config_checked(path);
    EXPECT_EQ(r.record, mb::DEFAULT_CONFIG());
    EXPECT_FALSE(r.problem);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Holds bare pointers, so the text must live until the tests run; DEEP is a namespace-scope string
// and does.
struct LoadCase {
    const char* name;
    const char* file;
    bool falls_back;  // defaults, with a problem reported
};

// A value nested far deeper than any real record (it overflowed the stack when copied).
const std::string DEEP = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from SettingsFile.
class SettingsLoad : public SettingsFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, UnusableFilesFallBackWithAReasonAndStayUntouched) {
    write_file(path, GetParam().file);
    auto r = mb::load_config_checked(path);
    if (GetParam().falls_back) {
        EXPECT_EQ(r.record, mb::DEFAULT_CONFIG());
        ASSERT_TRUE(r.problem);
        // The reason must name the full path, so that the user can find the file.
        EXPECT_NE(r.problem->find(path.string()), std::string::npos);
    } else {
        EXPECT_FALSE(r.problem);
        // A map that is not filled reads as an empty one; the rest of the file still counts.
        EXPECT_EQ(r.record["category_printer_map"], Json::object());
    }
    EXPECT_EQ(read_file(path), GetParam().file);
}

// A map of the wrong type is judged by whether it is empty: ["a"] makes the whole file fall back
// to defaults, while null, "", false, 0 and [] read as an empty map with no problem. The names
// become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsLoad,
                         ::testing::Values(LoadCase{"invalid_json", "{not json", true},
                                           LoadCase{"top_level_list", "[1,2]", true},
                                           LoadCase{"map_is_list", R"({"category_printer_map": ["a"]})", true},
                                           LoadCase{"map_null", R"({"category_printer_map": null})", false},
                                           LoadCase{"map_empty_text", R"({"category_printer_map": ""})", false},
                                           LoadCase{"map_false", R"({"category_printer_map": false})", false},
                                           LoadCase{"map_zero", R"({"category_printer_map": 0})", false},
                                           LoadCase{"map_empty_list", R"({"category_printer_map": []})", false},
                                           LoadCase{"nested_too_deep", DEEP.c_str(), true},
                                           LoadCase{"empty_object", "{}", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SettingsFile, PartialFileKeepsDefaultsAndAppendsUnknownKeys) {
    write_file(path, R"({"zz_custom": 1, "storefront_id": "SF-1", "poll_seconds": "10", "category_printer_map": null})");
    Json rec = mb::load_config(path);
    EXPECT_EQ(rec["storefront_id"], "SF-1");
    EXPECT_EQ(rec["poll_seconds"], "10");  // kept as text, not converted
    EXPECT_EQ(rec["category_printer_map"], Json::object());
    auto k = keys(rec);
    auto expected = default_keys();
    // zz_custom comes first in the file but last in the record, because the defaults set the order
    // and unknown keys follow.
    expected.push_back("zz_custom");
    EXPECT_EQ(k, expected);
    for (const auto& key : default_keys()) {
        // Only these two keys differ from the defaults. The null map stays in the comparison,
        // since it reads as the empty object that is also its default.
        if (key != "storefront_id" && key != "poll_seconds") {
            EXPECT_EQ(rec[key], mb::DEFAULT_CONFIG()[key]) << key;
        }
    }
}

TEST_F(SettingsFile, SaveWritesTheExactFormat) {
    Json rec = Json::object();
    rec["a"] = "caf\u00e9 \U0001F600";
    rec["m"] = Json::object();
    rec["n"] = Json{{"k", 1}, {"b", true}};
    rec["x"] = 5;
    mb::save_config(rec, path);
    // Only the given keys are written, in insertion order (k before b), with no defaults added and
    // no final newline. Characters outside ASCII are escaped, and those above U+FFFF as a
    // surrogate pair: U+1F600 less 0x10000 is 0xF600, which splits into d83d and de00.
    const std::string expected =
        "{\n"
        "  \"a\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
        "  \"m\": {},\n"
        "  \"n\": {\n"
        "    \"k\": 1,\n"
        "    \"b\": true\n"
        "  },\n"
        "  \"x\": 5\n"
        "}";
    EXPECT_EQ(read_file(path), expected);
}

TEST_F(SettingsFile, NonAsciiPrinterKeyRoundTrips) {
    Json rec = mb::DEFAULT_CONFIG();
    rec["category_printer_map"] = Json{{"cat-1", "cups:Küche_80"}};
    rec["default_printer"] = "win:Caisse Été";
    mb::save_config(rec, path);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("cups:K\\u00fcche_80"), std::string::npos);
    // The bytes are read as unsigned because a signed char of 0x80 or more is negative and would
    // pass the check.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_EQ(mb::load_config(path), rec);
}

TEST_F(SettingsFile, SaveReplacesAtomicallyAndLeavesNoTemporaryFiles) {
    Json rec = mb::DEFAULT_CONFIG();
    mb::save_config(rec, path);
    rec["storefront_id"] = "V-9";
    mb::save_config(rec, path);
    EXPECT_EQ(mb::load_config(path)["storefront_id"], "V-9");
    EXPECT_EQ(file_count(), 1u);
}

TEST_F(SettingsFile, SaveOverAnUnreadableFileKeepsItAside) {
    write_file(path, "{\"storefront_id\": \"hand-edited\", broken");
    mb::save_config(mb::DEFAULT_CONFIG(), path);
    std::vector<std::filesystem::path> aside;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind(".mealbrook_printer.json.unreadable-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), "{\"storefront_id\": \"hand-edited\", broken");
    EXPECT_EQ(mb::load_config(path), mb::DEFAULT_CONFIG());

    // A readable file is simply replaced: nothing more is put aside.
    mb::save_config(mb::DEFAULT_CONFIG(), path);
    // The settings file and the one copy put aside by the first save.
    EXPECT_EQ(file_count(), 2u);
}

TEST_F(SettingsFile, SaveThroughASymbolicLinkKeepsTheLink) {
    std::filesystem::create_directories(dir / "synced");
    const auto target = dir / "synced" / "printer.json";
    write_file(target, "{}");
    // The target is resolved against the folder that holds the link, not the working directory, so
    // the save has to do the same.
    std::filesystem::create_symlink("synced/printer.json", path);  // relative, as dotfile managers make them
    Json rec = mb::DEFAULT_CONFIG();
    rec["storefront_id"] = "SF-9";
    mb::save_config(rec, path);
    // Renaming a new file onto the link's own path would turn it into a regular file and leave the
    // target with its old content.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(mb::load_config(target)["storefront_id"], "SF-9");
    EXPECT_EQ(mb::load_config(path)["storefront_id"], "SF-9");
}

TEST_F(SettingsFile, SaveFailureRaisesWithTheSystemMessage) {
    // The parent folder does not exist, and the save must report that instead of creating it.
    auto bad = dir / "no-such-folder" / ".mealbrook_printer.json";
    try {
        mb::save_config(mb::DEFAULT_CONFIG(), bad);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

// Each round stores 20 entries that share one value, such as p7 for round 7. A reader that saw a
// half-finished update would find fewer entries or values from two rounds.
TEST(SettingsRecord, ConcurrentReadsSeeWholeMaps) {
    mb::Settings s;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            Json m = Json::object();
            for (int k = 0; k < 20; ++k) m["c" + std::to_string(k)] = "p" + std::to_string(i);
            s.set("category_printer_map", m);
        }
        stop = true;
    });
    while (!stop) {
        Json m = s.get("category_printer_map");
        // The reader may get here before the first set, when there are no entries to compare.
        if (m.empty()) continue;
        ASSERT_EQ(m.size(), 20u);
        const auto first = m.begin().value();
        for (auto& [k, v] : m.items()) ASSERT_EQ(v, first);
    }
    writer.join();
}

}  // namespace
