// The Windows spooler's printer flags in plain words: a pure reading, so any build (and the Windows
// check under Wine) can use it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printers/printer_needs.hpp"
#include "printers/spooler.hpp"

namespace mb {

std::optional<std::string> spooler_status_problem(std::uint32_t status, std::uint32_t attributes) {
    // PRINTER_STATUS_* and PRINTER_ATTRIBUTE_WORK_OFFLINE from winspool.h, kept here so any build can read them.
    static const std::pair<std::uint32_t, const char*> flags[] = {
        {0x00000001, "paused"},        {0x00000080, "offline"},         {0x00000010, "paper out"},
        {0x00000008, "paper jam"},     {0x00000040, "paper problem"},   {0x00400000, "door open"},
        {0x00000002, "in error"},      {0x00100000, "needs attention"}, {0x00001000, "not available"},
        {0x00200000, "out of memory"},
    };
    std::vector<std::string> parts;
    for (const auto& [bit, text] : flags)
        if (status & bit) parts.emplace_back(text);
    if ((attributes & 0x00000400) && !(status & 0x00000080)) parts.emplace_back("set to use the printer offline");
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

std::optional<std::string> spooler_job_problem(std::uint32_t job_status) {
    // JOB_STATUS_* from winspool.h.
    static const std::pair<std::uint32_t, const char*> flags[] = {
        {0x00000040, NEEDS_PAPER},
        {0x00000020, NEEDS_POWER},
        {0x00000002, "in error — check the printer"},
        {0x00000400, "needs attention — check the printer"},
        {0x00000200, "blocked — check the printer and its cable"},
        {0x00000001, "paused — resume it under Printers & scanners"},
    };
    std::string out;
    for (const auto& [bit, text] : flags)
        if (job_status & bit) out += (out.empty() ? "" : "; ") + std::string(text);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace mb
