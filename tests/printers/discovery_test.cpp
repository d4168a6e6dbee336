/*
 * Pins down how attached and queued printers become entries with a key, a name, a kind and
 * metadata. For USB, a fake bus hands out devices scripted by a table of traits, and the list that
 * comes back is compared in order; one test runs against the real libusb instead. For CUPS, sample
 * text goes straight to the parser, then a shell script named lpstat is put first on the PATH to
 * drive the whole call. The PATH belongs to the whole process, so that fixture puts it back after
 * the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "printers/discovery.hpp"
#include "printers/transport.hpp"
#include "temp_dir.hpp"

using mb::DiscoveredPrinter;
using namespace std::chrono_literals;

namespace {

// The tables below fill this by position, so a new field belongs at the end: inserted earlier, it
// would shift the values of the existing rows.
struct DeviceTraits {
    int vid, pid;
    std::string manufacturer, product;
    int strings_fail_at = 0;  // 1: manufacturer read fails, 2: product read fails
    bool printer_class = false;
    bool walk_fails = false;
    std::string location = "";
};

class FakeDevice : public mb::UsbDevice {
public:
    explicit FakeDevice(DeviceTraits s) : s_(std::move(s)) {}
    int vendor_id() const override { return s_.vid; }
    int product_id() const override { return s_.pid; }
    // The manufacturer is stored before the second failure is thrown, so a failure at 2 leaves the
    // caller with half an answer. The Winbond row relies on that.
    void read_strings(std::string& m, std::string& p) override {
        if (s_.strings_fail_at == 1) throw std::runtime_error("pipe error");
        m = s_.manufacturer;
        if (s_.strings_fail_at == 2) throw std::runtime_error("pipe error");
        p = s_.product;
    }
    // The throw comes before the class flag is looked at. A row with both flags set therefore
    // tests the failure and not the class.
    bool has_printer_interface() override {
        if (s_.walk_fails) throw std::runtime_error("no config");
        return s_.printer_class;
    }
    std::string location() const override { return s_.location; }

private:
    DeviceTraits s_;
};

class FakeBus : public mb::UsbBus {
public:
    explicit FakeBus(std::vector<DeviceTraits> traits, bool fail = false) : traits_(std::move(traits)), fail_(fail) {}
    // Builds new devices from the stored traits on each call and hands them over to the caller, so
    // one bus can be listed repeatedly.
    std::vector<std::unique_ptr<mb::UsbDevice>> devices() override {
        if (fail_) throw std::runtime_error("no USB");
        std::vector<std::unique_ptr<mb::UsbDevice>> out;
        for (const auto& s : traits_) out.push_back(std::make_unique<FakeDevice>(s));
        return out;
    }

private:
    std::vector<DeviceTraits> traits_;
    bool fail_;
};

TEST(UsbDiscovery, DecisionRulesLabelsAndKeys) {
    FakeBus bus({
        {0x0483, 0x5743, "STM", "POS58 Printer"},                 // product string wins
        {0x04b8, 0x0202, "", ""},                                  // vendor table label
        {0x1a2b, 0x0001, "", "", 0, true},                         // class 7, no strings
        {0x1a2b, 0x0002, "Acme", "", 0, false},                    // neither listed nor class 7
        {0x067b, 0x2303, "Prolific", "", 0, false},                // listed vendor, no printer interface
        {0x0483, 0x5743, "", "Second of the same model"},          // same model, place unknown: not listed
        {0x0416, 0x5011, "Winbond", "", 2},                        // product read fails: manufacturer kept
        {0x0fe6, 0x811e, "", "", 1},                               // first read fails: vendor label
        {0x2222, 0x0003, "", "", 0, true, true},                   // walking fails: not a printer
    });
    auto found = mb::usb_printers(bus);
    std::vector<std::string> got;
    for (const auto& p : found) got.push_back(p.key + " | " + p.name + " | " + p.kind);
    // Nine devices give six entries in bus order. Ids appear as four lower-case hex digits in both
    // key and label.
    const std::vector<std::string> expected = {
        "usb:0483:5743 | POS58 Printer  [0483:5743] | usb",
        "usb:04b8:0202 | Epson  [04b8:0202] | usb",
        "usb:1a2b:0001 | USB 1a2b:0001  [1a2b:0001] | usb",
        "usb:067b:2303 | Prolific  [067b:2303] | usb",
        "usb:0416:5011 | Winbond  [0416:5011] | usb",
        "usb:0fe6:811e | ICS Advent / Generic Xprinter  [0fe6:811e] | usb",
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(found[0].meta, (mb::Json{{"vid", 0x0483}, {"pid", 0x5743}}));
    // The metadata keeps ids as numbers, not hex text: 0x0416 is 4 * 256 + 22 = 1046.
    EXPECT_EQ(found[4].meta["vid"], 1046);
}

// The first printer of a model keeps the short key, without its place; later ones get "@place" in
// the key and a path in the metadata. A repeated place is dropped, so four devices give three
// entries.
TEST(UsbDiscovery, EveryPrinterOfOneModelGetsItsOwnKey) {
    FakeBus bus({
        {0x0483, 0x5743, "", "POS80", 0, false, false, "1-2"},
        {0x0483, 0x5743, "", "POS80", 0, false, false, "1-3.1"},
        {0x0483, 0x5743, "", "POS80", 0, false, false, "2-1"},
        {0x0483, 0x5743, "", "POS80", 0, false, false, "2-1"},  // the same device listed twice
    });
    auto found = mb::usb_printers(bus);
    std::vector<std::string> got;
    for (const auto& p : found) got.push_back(p.key + " | " + p.name + " | " + p.meta.dump());
    // The dumped text expects vid, pid, path, which is not alphabetical, so the comparison also
    // depends on Json keeping insertion order.
    const std::vector<std::string> expected = {
        R"(usb:0483:5743 | POS80  [0483:5743] | {"vid":1155,"pid":22339})",
        R"(usb:0483:5743@1-3.1 | POS80  [0483:5743 @ 1-3.1] | {"vid":1155,"pid":22339,"path":"1-3.1"})",
        R"(usb:0483:5743@2-1 | POS80  [0483:5743 @ 2-1] | {"vid":1155,"pid":22339,"path":"2-1"})",
    };
    EXPECT_EQ(got, expected);

    // The second is sent to where it is plugged in, never to the first of its model.
    mb::Settings cfg;
    mb::PrinterTable table;
    for (const auto& p : found) table[p.key] = p;
    try {
        mb::send_bytes_to(table, cfg, "usb:0483:5743@1-3.1", "x");
        // Reached only if the send succeeded, which must not happen with no such printer plugged
        // in at 1-3.1.
        ADD_FAILURE();
    } catch (const std::exception& e) {
        // rfind from position 0 can match only at the very start, so this is a prefix test and the
        // rest of the message stays open.
        EXPECT_EQ(std::string(e.what()).rfind("USB print failed: USB printer 0483:5743 at 1-3.1 not found", 0), 0u)
            << e.what();
    }
}

TEST(UsbDiscovery, StringDescriptorsAreReadAsUnicode) {
    // Builds a descriptor: total length, type 3, then UTF-16 with the low byte first. "POS-80" has
    // six units, so it starts with 14, 3, 'P', 0. The length must fit in one byte, which limits
    // the text to 126 units.
    auto desc = [](std::u16string s) {
        std::vector<unsigned char> d = {static_cast<unsigned char>(2 + 2 * s.size()), 3};
        for (char16_t c : s) d.insert(d.end(), {static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>(c >> 8)});
        return d;
    };
    struct Case {
        std::vector<unsigned char> d;
        std::string utf8;
    };
    // The emoji takes two UTF-16 units, D83D and DE00, which must join into one character. The
    // last row is a bare header and gives empty text.
    for (const auto& c : std::vector<Case>{{desc(u"POS-80"), "POS-80"},
                                           {desc(u"Imprimante re\u00e7u \u00e0 Caf\u00e9"), "Imprimante reçu à Café"},
                                           {desc(u"\u53a8\u623f"), "厨房"},
                                           {desc(u"A\U0001F600"), "A😀"},
                                           {desc(u"\xD800x"), "\uFFFDx"},  // a lone surrogate
                                           {{2, 3}, ""}}) {
        EXPECT_EQ(mb::usb_string_to_utf8(c.d.data(), static_cast<int>(c.d.size())), c.utf8);
    }
}

TEST(UsbDiscovery, FailingBusGivesNothing) {
    FakeBus bus({{0x0483, 0x5743, "", ""}}, true);
    EXPECT_TRUE(mb::usb_printers(bus).empty());
}

TEST(UsbDiscovery, RealLibusbInitialisesAndEnumerates) {
    auto bus = mb::make_libusb_bus();
    // Asked directly first, because usb_printers turns a failing bus into an empty list and would
    // hide the error.
    EXPECT_NO_THROW(bus->devices());
    EXPECT_NO_THROW(mb::usb_printers(*bus));
}

TEST(DiscoveredPrinter, LabelAndMeta) {
    DiscoveredPrinter p("win:EPSON TM-T20", "EPSON TM-T20", "win");
    EXPECT_EQ(p.label(), "EPSON TM-T20  \u00b7  (win)");
    EXPECT_EQ(p.meta, mb::Json::object());
    // A null metadata argument ends up as an empty object, just like an omitted one.
    EXPECT_EQ(DiscoveredPrinter("k", "n", "cups", nullptr).meta, mb::Json::object());
    EXPECT_EQ(mb::usb_printer_key(1046, 0x5), "usb:0416:0005");
    EXPECT_EQ(mb::XPRINTER_VENDORS().size(), 11u);
    EXPECT_EQ(mb::XPRINTER_VENDORS().at(26728), "Generic Xprinter");
}

TEST(CupsDiscovery, LpstatLines) {
    // Two of the seven lines count. The line must start with lower-case "printer", then white
    // space, then a name; a disabled printer is still listed.
    auto found = mb::parse_lpstat(
        "printer Kitchen_XP80 is idle.  enabled since Tue\n"
        "printerBar is idle.\n"
        "Printer Caps is idle.\n"
        "device for X: socket://1.2.3.4\n"
        "printer   Bar_58    disabled since\n"
        "printer\n"
        "printer \n");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].key, "cups:Kitchen_XP80");
    EXPECT_EQ(found[0].name, "Kitchen_XP80");
    EXPECT_EQ(found[0].kind, "cups");
    EXPECT_EQ(found[1].key, "cups:Bar_58");
}

// A fake lpstat first on the PATH.
class FakeLpstat : public ::testing::Test {
protected:
    mbtest::TempDir dir;
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH is rebuilt from the saved value each time, so repeated installs replace the script
    // without piling up directories.
    void install(const std::string& body) {
        auto p = dir / "lpstat";
        mbtest::write_file(p, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
};

TEST_F(FakeLpstat, OutputFailureAndHang) {
    install("echo 'printer Front is idle.'; echo 'garbage ### line'; echo 'printer Back idle'");
    auto ok = mb::cups_printers();
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[1].key, "cups:Back");

    // A failing exit status discards even the good line printed before it.
    install("echo 'printer Front is idle.'; echo oops >&2; exit 1");
    EXPECT_TRUE(mb::cups_printers().empty());

    // exec turns the shell itself into sleep, so no child is left behind it. The line already
    // printed does not count once the 500 ms run out.
    install("echo 'printer Early is idle.'; exec sleep 30");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(mb::cups_printers("lpstat", 500ms).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    // A translated desktop: lpstat answers in German unless it runs in the C locale.
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    // The test process itself runs with a German locale, so finding the printer shows that lpstat
    // was started with LC_ALL set to C.
    install("if [ \"$LC_ALL\" = C ]; then echo 'printer Kueche is idle.'; else echo 'Drucker Kueche ist im Leerlauf.'; fi");
    auto translated = mb::cups_printers();
    ::unsetenv("LC_ALL");
    ASSERT_EQ(translated.size(), 1u);
    EXPECT_EQ(translated[0].key, "cups:Kueche");

    ::setenv("PATH", dir.path().c_str(), 1);
    // PATH now holds the temporary directory alone; with the old entries behind it, an lpstat
    // installed on the machine could answer.
    std::filesystem::remove(dir / "lpstat");
    EXPECT_TRUE(mb::cups_printers().empty());  // not installed
}

}  // namespace
