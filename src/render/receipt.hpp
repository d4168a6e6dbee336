#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "render/escpos.hpp"
#include "render/gray_image.hpp"

namespace mb {

// The customer receipt. `bank` is the vendor's primary account, when it has one.
void render_receipt(EscPosWriter& writer, const Json& order, const std::vector<Json>& items, const Json& vendor,
                    const Json& bill, const std::optional<Json>& bank, int width_chars,
                    const std::optional<GrayImage>& logo_img = std::nullopt);

// The receipt as the printer gets it; `open_drawer` adds the cash-drawer pulse after the cut.
std::string customer_receipt_bytes(const Json& order, const std::vector<Json>& items, const Json& vendor,
                                   const Json& bill, const std::optional<Json>& bank, int width_chars,
                                   const std::optional<GrayImage>& logo_img, bool open_drawer,
                                   TextAsImage text = TextAsImage::never);

// The line that heads every printout of a bill printed again: "REPRINT", bold, double height.
std::string reprint_banner();
// Heads a printout that was being sent when the agent stopped: it may or may not have reached paper.
std::string reprint_question_banner(const std::string& hh_mm, int width_chars = 48);
// Above a printout that printed late: since when it waited.
std::string late_banner(const std::string& hh_mm, int width_chars = 48);
// Above a station's ticket printed on the default printer instead: where it belongs.
// Test prints carry this at their top and bottom: a kitchen must never take one for an order.
inline constexpr const char* TEST_MARK = "TEST — do not prepare";
std::string with_test_marks(const std::string& bytes);
std::string failover_banner(const std::string& station, int width_chars = 48);
// Words as lines of at most `columns` (a word wider than that is cut where the line ends).
std::vector<std::string> wrap_words(const std::string& text, std::size_t columns);

// The receipt as plain text for the preview window; no line feed after the last line.
std::string render_preview_text(const Json& order, const std::vector<Json>& items, const Json& vendor,
                                const Json& bill, const std::optional<Json>& bank, int width_chars);

// Code 128 of the value, crisp: whole dots per module, centred on white. Nothing when it cannot fit.
std::optional<GrayImage> render_barcode_image(const std::string& value, int width_chars);

// A station's ticket: which order, for whom, which items; tall type, no prices.
void render_kitchen_ticket(EscPosWriter& writer, const Json& order, const std::vector<Json>& items,
                           const std::string& station_name, int width_chars);

// Marks a ticket's entry as the header of a group of dishes (a Main Category), which prints as a centred
// header without a quantity.
inline constexpr const char* GROUP_HEADER_KEY = "_group_header";
// On a ticket sent again with changed dishes: "added" or "removed", printed ahead of the dish so the
// kitchen cooks only what is new.
inline constexpr const char* CHANGE_KEY = "_change";

// A station's ticket as the printer gets it.
std::string kitchen_ticket_bytes(const Json& order, const std::vector<Json>& items, const std::string& station_name,
                                 int width_chars, TextAsImage text = TextAsImage::never);

struct SamplePayload {
    Json order;
    std::vector<Json> items;
    Json vendor;
};

// The built-in sample order for previews and test prints; new records on every call.
SamplePayload sample_payload();

}  // namespace mb
