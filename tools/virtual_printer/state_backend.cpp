// vpstate: a CUPS backend for a network receipt printer that says how the printer is, as a CUPS backend
// does, on its standard error: "STATE: +media-empty-error" and the like. Device URI vpstate://HOST:PORT,
// or vpstate://HOST:PORT/?confirm=SECONDS for how long a printout may take to be confirmed (10 s).
// The printer is asked (DLE EOT) before the job: one that cannot print stops the queue with its reason
// and is sent nothing, so nothing waits inside it to come out later. After the job, the printer's own
// confirmation decides; paper out at its end is reported on the job, which then counts as may-have-printed.
// Copy it into a scheduler's backend folder (tests/support/cups_server does) and point a queue at it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "printers/connection.hpp"
#include "printers/print_job.hpp"
#include "printers/printer_status.hpp"
#include "printers/printer_word.hpp"

namespace {

// The exit codes a backend gives its scheduler.
constexpr int BACKEND_OK = 0, BACKEND_FAILED = 1, BACKEND_STOP = 4;
const char* const REASONS = "media-empty-error,cover-open-error,offline-report,other-error";

std::string reasons_of(const mb::PrinterStatus& s) {
    std::string r;
    auto add = [&](const char* k) { r += (r.empty() ? "" : ",") + std::string(k); };
    if (s.paper_out) add("media-empty-error");
    if (s.cover_open) add("cover-open-error");
    if (s.error) add("other-error");
    if (s.offline && r.empty()) add("offline-report");
    if (s.paper_near_end && !s.paper_out) add("media-low-report");
    return r;
}

// What the printer says now, on a connection of its own.
std::optional<mb::PrinterStatus> ask(const std::string& host, int port) {
    try {
        auto conn = mb::open_tcp(host, port, 2);
        return mb::query_status(*conn, std::chrono::seconds(1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void say_state(const mb::PrinterStatus& s) {
    std::cerr << "STATE: -" << REASONS << ",media-low-report" << std::endl;
    const std::string r = reasons_of(s);
    if (!r.empty()) std::cerr << "STATE: +" << r << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        std::cout << "network vpstate \"Unknown\" \"Receipt printer that reports its state\"" << std::endl;
        return BACKEND_OK;
    }
    if (argc < 6 || argc > 7) {
        std::cerr << "Usage: vpstate job-id user title copies options [file]" << std::endl;
        return BACKEND_FAILED;
    }
    const char* uri = std::getenv("DEVICE_URI");
    std::string address = uri ? uri : "";
    std::chrono::seconds confirm{10};
    if (const std::size_t q = address.find("?confirm="); q != std::string::npos) {
        confirm = std::chrono::seconds(std::max(1, std::atoi(address.c_str() + q + 9)));
        address.resize(q);
    }
    const std::string scheme = "vpstate://";
    const std::size_t colon = address.rfind(':');
    if (address.rfind(scheme, 0) != 0 || colon == std::string::npos || colon < scheme.size()) {
        std::cerr << "ERROR: the device URI must be vpstate://HOST:PORT" << std::endl;
        return BACKEND_STOP;
    }
    const std::string host = address.substr(scheme.size(), colon - scheme.size());
    const int port = std::atoi(address.c_str() + colon + 1);

    std::string data;
    if (argc == 7) {
        std::ifstream in(argv[6], std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        data.assign(std::istreambuf_iterator<char>(std::cin), {});
    }

    const std::optional<mb::PrinterStatus> before = ask(host, port);
    if (before) say_state(*before);
    if (before && (before->needs_care() || before->offline)) {
        std::cerr << "ERROR: the printer reports " << before->text() << std::endl;
        return BACKEND_STOP;
    }
    try {
        auto conn = mb::open_tcp(host, port, 10);
        std::cerr << "INFO: Sending data to printer." << std::endl;
        mb::deliver(*conn, data, address, {std::chrono::seconds(1), confirm});
    } catch (const mb::PrintFailure& e) {
        // Sent, and not confirmed: the job is done, and what the printer says now goes with it.
        if (const auto after = ask(host, port)) say_state(*after);
        std::cerr << "WARNING: " << e.what() << std::endl;
        return e.may_print ? BACKEND_OK : BACKEND_FAILED;
    } catch (const std::exception& e) {
        std::cerr << "ERROR: " << e.what() << std::endl;
        return BACKEND_FAILED;
    }
    std::cerr << "INFO: Ready to print." << std::endl;
    return BACKEND_OK;
}
