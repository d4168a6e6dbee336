// The power cut at every disk sync of the print journal, through a VFS that drops what was not synced,
// then the recovery of the next start: the real journal and printout owner, a bill of a receipt and a
// ticket. Each printout reaches paper, none comes out twice without a mark, and the journal always opens.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "crash_vfs.hpp"
#include "render/receipt.hpp"
#include "temp_dir.hpp"
#include "watcher/journal.hpp"
#include "watcher/printout_owner.hpp"

namespace {

struct Sheet {
    std::string printer, slot;
    bool marked;
};

mb::BillPlan bill() {
    mb::BillPlan plan;
    plan.order_id = "O1";
    plan.stamp = "2027-01-04T12:00:00Z";
    plan.printouts.push_back({"receipt", "", "Front", "front", "receipt O1\n", "", ""});
    plan.printouts.push_back({"ticket", "M1", "Kitchen", "kitchen", "KITCHEN TICKET O1\n", "", ""});
    return plan;
}

// One run of the agent on the journal: records the bill unless it is recorded, and prints what it owes.
// Throws JournalError once the power is gone.
void run_agent(const std::filesystem::path& path, std::vector<Sheet>& paper, const std::string& claimant) {
    mb::Journal::Options jo;
    jo.vfs = mbtest::CrashVfs::NAME;
    auto journal = mb::Journal::open(path, jo).journal;
    mb::PrintoutOwner::Hooks h;
    h.send = [&](const mb::JournalPrintout& row, std::string_view bytes) {
        const std::string b(bytes);
        paper.push_back({row.printer_key, row.slot,
                         b.rfind(mb::reprint_banner(), 0) == 0 || b.find("REPRINT?") != std::string::npos});
        return mb::SendResult{};
    };
    h.settings = [] {
        mb::AgentSettings s = mb::read_agent_settings(mb::Json::object());
        s.default_printer = "front";
        return s;
    };
    h.claimant_alive = [](const std::string&) { return false; };  // the run before is gone
    mb::PrintoutOwner::Options o;
    o.mode = mb::PrintoutOwner::Mode::stepped;
    o.claimant = claimant;
    mb::PrintoutOwner owner(*journal, h, o);
    owner.recover();
    if (!journal->done("O1", bill().stamp)) owner.submit(bill());
    for (int round = 0; round < 4; ++round)
        for (const std::string& key : owner.printers_with_work()) owner.step(key);
}

TEST(JournalCrash, APowerCutAtAnySyncLosesNoPrintoutAndDoublesNoneUnmarked) {
    auto& vfs = mbtest::CrashVfs::instance();
    int cuts = 0;
    for (int k = 1; k <= 200; ++k) {
        SCOPED_TRACE("power cut at sync " + std::to_string(k));
        mbtest::TempDir dir;
        const auto path = dir / "journal.db";
        vfs.reset();
        vfs.crash_at_sync(k);
        std::vector<Sheet> paper;
        try {
            run_agent(path, paper, "1:first");
        } catch (const mb::JournalError&) {
        }
        const bool cut = vfs.crashed();
        vfs.reset();
        if (cut) {
            ++cuts;
            ASSERT_NO_THROW(run_agent(path, paper, "2:second"));
        }
        std::map<std::string, int> sheets, unmarked;
        for (const Sheet& s : paper) {
            ++sheets[s.slot];
            unmarked[s.slot] += !s.marked;
        }
        for (const std::string slot : {"receipt", "ticket:M1"}) {
            EXPECT_GE(sheets[slot], 1) << slot << " never reached paper";
            EXPECT_LE(unmarked[slot], 1) << slot << " came out twice unmarked";
        }
        if (!cut) break;  // past the last sync of a whole run: every one was cut once
    }
    std::cout << cuts << " power cuts, one at each sync of a run" << std::endl;
    EXPECT_GE(cuts, 5) << "the run made fewer syncs than a bill's commits";
}

}  // namespace
