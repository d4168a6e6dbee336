// Feeds arbitrary settings files to the loader. Whatever it reads must save and read back the same;
// a file it cannot read leaves the defaults and a problem to report.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("mb-settings-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    const auto in = dir / "in.json";
    const auto out = dir / "out.json";
    std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));

    const mb::ConfigLoadResult first = mb::load_config_checked(in);
    if (first.problem && first.record != mb::DEFAULT_CONFIG()) __builtin_trap();
    mb::save_config(first.record, out);
    const mb::ConfigLoadResult again = mb::load_config_checked(out);
    if (again.problem || again.record != first.record) __builtin_trap();
    return 0;
}
