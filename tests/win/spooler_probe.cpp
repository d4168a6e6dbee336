// Run under Wine: lists the fonts printouts would be drawn with ("font: PATH"), the spooler's printers, one a line, prints the state flags of the printer
// named by argument 1, then sends the file named by argument 2 to it as a RAW job and follows the job
// until the spooler says it printed (argument 3: how many seconds it may take). Exit 0 on success.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "printers/connection.hpp"
#include "printers/print_job.hpp"
#include "printers/spooler.hpp"
#include "render/font_source.hpp"

// The probe has no stop to follow.
bool mb::stop_requested() { return false; }

int main(int argc, char** argv) {
    try {
        if (!mb::spooler_available()) {
            std::cout << "spooler unavailable" << std::endl;
            return 3;
        }
        for (const auto& f : mb::printout_fonts(false)) std::cout << "font: " << f.path << std::endl;
        for (const auto& n : mb::spooler_printer_names()) std::cout << "printer: " << n << std::endl;
        if (argc < 2) return 0;
        const mb::SpoolerFlags flags = mb::spooler_printer_flags(argv[1]);
        std::cout << "status: " << flags.status << " attributes: " << flags.attributes << std::endl;
        if (argc < 3) return 0;
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const long limit_s = argc > 3 ? std::stol(argv[3]) : 60;
        mb::print_os_job(argv[1], ss.str(), std::chrono::seconds(limit_s));
        std::cout << "printed " << ss.str().size() << " bytes" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
}
