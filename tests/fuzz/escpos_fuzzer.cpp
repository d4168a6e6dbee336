// Feeds arbitrary bytes to the virtual printer, as a printer port would receive them: it must draw
// what it can and never crash, hang or run out of memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "paper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vp::Printer printer(576);
    const vp::PrintedJob job = printer.print(std::string_view(reinterpret_cast<const char*>(data), size));
    if (job.paper.width != 576) __builtin_trap();
    return 0;
}
