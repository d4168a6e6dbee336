/*
 * Holds the on-screen receipt preview to what the printer gets. The text from render_preview_text
 * is split into lines and compared with a worked example, with single expected lines, or with the
 * text lines decoded from the bytes of render_receipt for the same records. Those records start
 * from sample_payload(), and a test that needs other values changes its own copy first. Paper and
 * preview may differ only in the few ways the last test lists; a change to one renderer that
 * shifts, adds or drops a line fails there.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "backend/lookups.hpp"
#include "core/loose.hpp"
#include "escpos_decoder.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"

using mb::Json;

namespace {

// Keeps what follows the last newline even when it is empty, so a trailing newline shows up as one
// extra empty line and empty input gives one empty line.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// The text starts right after the opening bracket, or the first line would be empty. The blanks
// after "Split as:" belong to the expected line, so an editor that strips trailing blanks breaks
// the test. The Date value only holds the place, since that line is matched by pattern.
const char* kWorkedExample = R"(           MEALBROOK DEMO RESTAURANT
             123 Main Street, Lagos
                Tel: 08012345678
================================================
Order #                                   AB12CD
Date                         YYYY-MM-DD HH:MM:SS
Table                                          5
Guest                                   John Doe
Phone                                08012345678
Waiter                             Mary (Waiter)
Cashier                            Sam (Cashier)
Type                                     Dine In
------------------------------------------------
2 x Jollof Rice                     NGN 7,000.00
1 x Grilled Chicken                 NGN 5,000.00
3 x Chapman                         NGN 6,000.00
------------------------------------------------
Subtotal                           NGN 18,000.00
TOTAL                              NGN 18,000.00
------------------------------------------------
Payment                                    SPLIT
Split as:                                       
  • Cash                            NGN 5,000.00
  • POS                             NGN 8,000.00
  • Transfer                        NGN 5,000.00
================================================
         Thank you for your patronage!
              Powered by Mealbrook)";

TEST(Preview, SampleMatchesTheWorkedExample) {
    auto s = mb::sample_payload();
    const std::string text = mb::render_preview_text(s.order, s.items, s.vendor, mb::DEFAULT_BILL_SETTINGS(),
                                                     std::nullopt, 48);
    // The preview ends without a newline; one would add an empty line to the split below.
    EXPECT_NE(text.back(), '\n');
    auto got = split_lines(text);
    auto want = split_lines(kWorkedExample);
    // Must stop the test on a mismatch, because the loop indexes got by the length of want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // rfind with position 0 asks whether the line starts with "Date". The time is not fixed,
        // so only its shape is checked: 4 letters, 25 blanks and 19 characters make 48 columns.
        if (want[i].rfind("Date", 0) == 0) {
            EXPECT_TRUE(std::regex_match(got[i], std::regex(R"(Date {25}\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << got[i];
        } else {
            EXPECT_EQ(got[i], want[i]) << "line " << i;
        }
    }
}

TEST(Preview, NarrowPaperCutsLikeTheReceipt) {
    auto s = mb::sample_payload();
    auto lines = split_lines(mb::render_preview_text(s.order, s.items, s.vendor, mb::DEFAULT_BILL_SETTINGS(),
                                                     std::nullopt, 32));
    // The item is 19 columns and would just fit beside the 12-column amount with one blank, yet it
    // is cut to 18 and two blanks remain.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "1 x Grilled Chicke  NGN 5,000.00"), lines.end());
    s.vendor["business_name"] = std::string(40, 'n');
    lines = split_lines(mb::render_preview_text(s.order, s.items, s.vendor, mb::DEFAULT_BILL_SETTINGS(),
                                                std::nullopt, 32));
    // The name is upper-cased and then cut to the paper width, 32 of its 40 letters.
    EXPECT_EQ(lines[0], std::string(32, 'N'));
}

TEST(Preview, SampleRecordsShareNothing) {
    auto a = mb::sample_payload();
    auto b = mb::sample_payload();
    // Changing one sample must not show in the other, or a caller that edits its copy would alter
    // later previews.
    a.items[0]["quantity"] = 99;
    a.order["id"] = "changed";
    EXPECT_EQ(b.items[0]["quantity"], 2);
    EXPECT_EQ(b.order["id"], "AB12CD");
    // The creation time may differ between the two calls, so it is made equal, and the id
    // restored, before the whole records are compared.
    b.order["created_at"] = a.order["created_at"];
    a.order["id"] = "AB12CD";
    EXPECT_EQ(a.order, b.order);
    EXPECT_TRUE(std::regex_match(mb::sample_payload().order["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
}

TEST(Preview, ScreenOnlyLinesStandAsTheyShould) {
    auto s = mb::sample_payload();
    s.vendor["business_name"] = "Mama ṣọlá kitchen";
    Json bill = mb::DEFAULT_BILL_SETTINGS();
    bill["show_account_details"] = true;
    const Json bank = {{"bank_name", "GTB"}, {"account_number", "0011223344"}, {"account_name", "Demo"}};
    auto lines = split_lines(mb::render_preview_text(s.order, s.items, s.vendor, bill, bank, 32));
    ASSERT_FALSE(lines.empty());
    // The screen can show every letter, so the name is upper-cased in full (paper folds to its code page).
    EXPECT_EQ(lines[0], mb::center("MAMA ṢỌLÁ KITCHEN", 32));
    // BANK TRANSFER has 13 columns, which leaves 19 of 32 spare and puts 9 blanks in front.
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(9, ' ') + "BANK TRANSFER"), lines.end());
}

// Every printed text line has its twin in the preview, apart from the documented differences.
TEST(Preview, EveryReceiptLineHasItsTwin) {
    auto s = mb::sample_payload();
    // One amount is a number and the other a string, so both renderers must read the two forms
    // alike.
    s.order["discount_amount"] = 250;
    s.order["service_charge"] = "100";
    // A voided item must be treated the same way on both sides, or the line counts part.
    s.items.push_back(Json{{"item_name", "Voided"}, {"quantity", 1}, {"price", 9}, {"is_voided", true}});
    const Json bank = {{"bank_name", "GTB"}, {"account_number", "0011223344"}, {"account_name", "Demo"}};
    const std::vector<Json> bills = {
        mb::DEFAULT_BILL_SETTINGS(),
        Json{{"price_display", "unit_and_total"}, {"show_account_details", true}, {"show_thank_you", false}},
        Json{{"show_address", false}, {"show_phone", false}, {"font_weight", "normal"}, {"thank_you_message", ""}},
        Json{{"show_barcode", true}, {"show_logo", true}, {"show_account_details", true}, {"bank_name", "Mine"}},
    };
    for (int width : {48, 32}) {
        for (const auto& overrides : bills) {
            // Each round starts again from the defaults, so no override carries over into the next
            // bill.
            Json bill = mb::DEFAULT_BILL_SETTINGS();
            for (const auto& [k, v] : overrides.items()) bill[k] = v;
            auto preview = split_lines(mb::render_preview_text(s.order, s.items, s.vendor, bill, bank, width));
            const std::string bytes =
                mb::render_to_bytes(mb::render_receipt, s.order, s.items, s.vendor, bill, bank, width, std::nullopt);
            std::vector<std::string> printed;
            // Image lines carry no text to compare and are left out; empty text lines stay,
            // because they take up a place in the pairing.
            for (const auto& l : mbtest::printed_lines(mbtest::decode_escpos(bytes)))
                if (!l.is_image) printed.push_back(l.text);
            ASSERT_FALSE(printed.empty());
            EXPECT_EQ(printed.back(), "");  // the receipt's last empty line has no twin
            printed.pop_back();

            if (mb::is_filled(bill["show_logo"])) {
                // No logo image is given, so the receipt has nothing where the preview says so.
                ASSERT_FALSE(preview.empty());
                EXPECT_EQ(preview[0], mb::center("[ LOGO ]", width));
                preview.erase(preview.begin());
            }
            // Lines are paired by position from here on, so unequal counts must end the test
            // before printed is indexed past its end.
            ASSERT_EQ(printed.size(), preview.size()) << bill.dump() << " at " << width;
            std::size_t k = 0;
            for (std::size_t i = 0; i < preview.size(); ++i, ++k) {
                const std::string& p = preview[i];
                const std::string& r = printed[k];
                if (p == r) continue;
                // The receipt line has no padding of its own here, while the preview writes the
                // blanks out.
                const bool centred = p == mb::center(r, width);
                // Allowed on the first line only: the preview shows the name in capitals even
                // where the receipt's text does not.
                const bool name = i == 0 && p == mb::center(mb::to_upper(r), width);
                // The receipt may space this line for a different width, so its amount is taken
                // from "NGN" onwards and laid out again at full width. The prefix test comes first
                // because substr throws on a line without "NGN".
                const bool total = r.rfind("TOTAL", 0) == 0 && p == mb::kv("TOTAL", r.substr(r.find("NGN")), width);
                const bool barcode = p.find("[ BARCODE: ") != std::string::npos;
                EXPECT_TRUE(centred || name || total || barcode)
                    << "receipt: [" << r << "] preview: [" << p << "] " << bill.dump() << " at " << width;
                // The check above accepts a barcode line whatever the receipt holds, so its twin
                // is checked here.
                if (barcode) {
                    // The printed barcode is an image followed by the id; the preview shows one line.
                    EXPECT_EQ(r, s.order["id"].get<std::string>());
                }
            }
        }
    }
}

}  // namespace
