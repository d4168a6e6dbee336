#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/lookups.hpp"
#include "barcode_reader.hpp"
#include "paper.hpp"
#include "server.hpp"
#include "render/image.hpp"
#include "render/layout.hpp"
#include "render/receipt.hpp"

using mb::Json;

namespace {

TEST(VirtualPrinter, TheSampleReceiptComesOutReadableWithItsBarcode) {
    auto s = mb::sample_payload();
    Json bill = mb::DEFAULT_BILL_SETTINGS();
    bill["show_barcode"] = true;
    const std::string bytes =
        mb::customer_receipt_bytes(s.order, s.items, s.vendor, bill, std::nullopt, 48, std::nullopt, true);
    vp::Printer printer(576);
    const vp::PrintedJob job = printer.print(bytes);
    EXPECT_EQ(job.paper.width, 576);

    // Through PNG and back, as a person would open the file.
    const mb::GrayImage png = mb::to_gray_over_white(mb::decode_image(vp::png_of(job.paper)));
    ASSERT_EQ(png.width, 576);
    EXPECT_EQ(mbtest::decode_barcode(png), "AB12CD");

    // At double width 25 letters are wider than the paper: the last one goes on, as printers do.
    EXPECT_NE(job.dump.find("Mealbrook Demo Restauran\nt\n"), std::string::npos) << job.dump;
    EXPECT_NE(job.dump.find(mb::kv("2 x Jollof Rice", "NGN 7,000.00", 48) + "\n"), std::string::npos) << job.dump;
    EXPECT_NE(job.dump.find("[image"), std::string::npos);
    // The drawer pulse comes after the cut.
    const auto cut = job.dump.find("[cut]"), kick = job.dump.find("[drawer kick: pin 2, on 50 ms, off 500 ms]");
    ASSERT_NE(cut, std::string::npos);
    ASSERT_NE(kick, std::string::npos);
    EXPECT_LT(cut, kick);
}

TEST(VirtualPrinter, StylesAndCodePagesShowAsOnPaper) {
    vp::Printer printer(384);
    // Centred double-size bold "AB", then a WPC1252 "é" and a CP437 "é" on one line each.
    const std::string job = std::string("\x1b@\x1b" "a\x01\x1b" "E\x01\x1d!\x11" "AB\n", 14) +
                            std::string("\x1b" "a\x00\x1d!\x00\x1bt\x10\xe9\n\x1bt\x00\x82\n", 16);
    const vp::PrintedJob out = printer.print(job);
    EXPECT_EQ(out.paper.width, 384);
    EXPECT_EQ(out.dump, "AB\né\né\n");
    // "AB" at double width takes 48 dots and sits in the middle: nothing black near the edges.
    auto black_in = [&](int x0, int x1, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (out.paper.at(x, y) < 128) return true;
        return false;
    };
    EXPECT_FALSE(black_in(0, 150, 16, 64));
    EXPECT_TRUE(black_in(168, 216, 16, 64));
    EXPECT_FALSE(black_in(234, 384, 16, 64));
}

TEST(VirtualPrinter, UnknownCommandsAreReportedNotDropped) {
    vp::Printer printer(576);
    const std::string job("\x1b@\x1b" "Zab\n\x1d" "Zx\x07\n", 11);
    const vp::PrintedJob out = printer.print(job);
    EXPECT_NE(out.dump.find("[unknown command ESC 0x5A]"), std::string::npos) << out.dump;
    EXPECT_NE(out.dump.find("[unknown command GS 0x5A]"), std::string::npos) << out.dump;
    EXPECT_NE(out.dump.find("[unknown control byte 0x07]"), std::string::npos) << out.dump;
    EXPECT_NE(printer.print("\x1d" "v0").dump.find("[truncated command"), std::string::npos);
}

// Commands it does not draw take their parameters with them; what it draws, it draws as the printer would.
TEST(VirtualPrinter, MarksSayWhatHappenedAndParametersNeverPrint) {
    vp::Printer printer(576);
    struct Case {
        const char* name;
        std::string job;
        std::string in_dump, not_in_dump;
    };
    const std::string raster_3x1 = std::string("\x1dv0\x03\x01\x00\x01\x00", 8) + "\xff";
    const Case cases[] = {
        {"ESC ! with a parameter", std::string("\x1b!\x38" "AB\n", 6), "[not drawn: ESC 0x21]\nAB\n", "8"},
        {"GS L nL nH", std::string("\x1dL\x00\x00" "AB\n", 7), "[not drawn: GS 0x4C]\nAB\n", "unknown"},
        {"GS ( k with its data", std::string("\x1d(k\x03\x00" "1PQ" "AB\n", 11), "[not drawn: GS ( k]\nAB\n", "PQ"},
        {"a cut without its feed", std::string("AB\n\x1dV\x41", 6), "[truncated command", "[cut]"},
        {"a double-size image", raster_3x1, "[image 8 dots wide, double size]", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vp::PrintedJob out = printer.print(c.job);
        EXPECT_NE(out.dump.find(c.in_dump), std::string::npos) << out.dump;
        EXPECT_EQ(out.dump.find(c.not_in_dump), std::string::npos) << out.dump;
    }
    // The double-size image is 16 dots wide and 2 high.
    const vp::PrintedJob img = printer.print(raster_3x1);
    int inked = 0;
    for (auto px : img.paper.pixels) inked += px == 0;
    EXPECT_EQ(inked, 32);
}

// However long a job says it is, the paper stops at 5 m and the dump says so.
TEST(VirtualPrinter, AJobIsCutAtFiveMetres) {
    vp::Printer printer(576);
    std::string feeds;
    for (int k = 0; k < 150; ++k) feeds += std::string("\x1b" "d\xff", 3);
    const std::string tall_text = std::string("\x1d!\x77", 3) + std::string(5000, '\n');
    std::string images;
    for (int k = 0; k < 12; ++k) images += std::string("\x1dv0\x00\x01\x00\xff\xff", 8) + std::string(65535, '\x80');
    for (const std::string* job : std::vector<const std::string*>{&feeds, &tall_text, &images}) {
        const vp::PrintedJob out = printer.print(*job);
        EXPECT_NE(out.dump.find("[job cut: longer than 5 m]"), std::string::npos);
        EXPECT_LE(out.paper.height, 5000 * 8 + 32);
    }
}

// A connection that never ends holds up no other.
TEST(VirtualPrinter, AnEndlessConnectionHoldsUpNoOther) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> jobs;
    vp::Server server([&](std::string job) {
        std::lock_guard lk(mu);
        jobs.push_back(std::move(job));
        cv.notify_all();
    });
    auto connect = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    const int endless = connect();
    ASSERT_GT(::send(endless, "never ending", 12, MSG_NOSIGNAL), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int second = connect();
    ASSERT_EQ(::send(second, "second\n", 7, MSG_NOSIGNAL), 7);
    ::close(second);
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !jobs.empty(); }));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], "second\n");
    lk.unlock();
    ::close(endless);
}

}  // namespace
