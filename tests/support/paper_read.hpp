#pragma once
// A printout read back from what a printer received, as the chaos tests judge paper.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>

#include "escpos_decoder.hpp"

namespace mbtest {

struct ReadPrintout {
    std::string order, what;  // what: receipt, kitchen or bar
    bool marked = false;      // REPRINT or REPRINT? above it
};

// A whole printout (it ends with a cut); nothing for a job cut short.
inline std::optional<ReadPrintout> read_printout(const std::string& bytes) {
    const auto ops = decode_escpos(bytes);
    if (std::none_of(ops.begin(), ops.end(), [](const auto& o) { return o.kind == EscOp::Cut; })) return std::nullopt;
    const auto lines = printed_lines(ops);
    ReadPrintout p;
    static const std::regex order_line(R"(Order #\s+(\S+))");
    std::string text;
    for (const auto& l : lines) {
        std::smatch m;
        if (p.order.empty() && std::regex_search(l.text, m, order_line)) p.order = m[1];
        text += l.text + "\n";
    }
    // The marks stand above the printout, a LATE banner among them.
    for (std::size_t i = 0; i < lines.size() && i < 6; ++i)
        if (lines[i].text.rfind("REPRINT", 0) == 0) p.marked = true;
    p.what = text.find("TOTAL") != std::string::npos ? "receipt" : text.find("-- Bar --") != std::string::npos ? "bar" : "kitchen";
    if (p.order.empty()) return std::nullopt;
    return p;
}

}  // namespace mbtest
