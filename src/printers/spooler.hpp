#pragma once
// The Windows print spooler, loaded at run time: where it cannot be loaded it counts as unavailable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb {

bool spooler_available();
// EnumPrinters, local printers and connections, level 1: the names in spooler order. Throws on failure.
std::vector<std::string> spooler_printer_names();
// One RAW job "Mealbrook Receipt" with the bytes written in one call; the handle is always closed.
// Returns the job's id.
unsigned long spooler_send_raw(const std::string& printer_name, std::string_view data);

// A job's state (JOB_INFO_1 Status); `found` false once the job has left the queue. Throws on failure.
struct SpoolerJob {
    bool found = false;
    std::uint32_t status = 0;
};
SpoolerJob spooler_job(const std::string& printer_name, unsigned long job_id);
// Deletes the job from the queue; false when the spooler would not.
bool spooler_cancel_job(const std::string& printer_name, unsigned long job_id);

// What the spooler knows of a printer's state (PRINTER_INFO_2 Status and Attributes). Throws on failure.
struct SpoolerFlags {
    std::uint32_t status = 0;
    std::uint32_t attributes = 0;
};
SpoolerFlags spooler_printer_flags(const std::string& printer_name);
// Those flags in plain words ("paused, paper out"); nothing when the printer is fine.
std::optional<std::string> spooler_status_problem(std::uint32_t status, std::uint32_t attributes);
// What a job's status says its printer needs someone for, in the operator's words ("paper out — load a
// new paper roll"); nothing when the job can go on.
std::optional<std::string> spooler_job_problem(std::uint32_t job_status);

}  // namespace mb
