/*
 * Answers the portable platform questions with Win32 calls and environment variables. Handles are
 * opened and closed within a single call, so nothing stays open between calls. Queries give a
 * plain fallback when the system has no answer, while replace_file_atomically throws with the text
 * from last_error_text. State that outlives a call is limited to the cached home directory and the
 * counter that names temporary files.
 */
#include "core/platform.hpp"

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace mb {

namespace {
// The system allocates the message buffer, so it is released with LocalFree after copying. A code
// without a message gives "error" and its number, and the line end that system messages carry is
// cut off.
std::string last_error_text(DWORD err) {
    char* buf = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, err, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
    std::string s = buf ? buf : "error " + std::to_string(err);
    if (buf) LocalFree(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::filesystem::path lookup_home() {
    PWSTR p = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p))) {
        std::filesystem::path r(p);
        // The path string belongs to the caller and is freed once copied.
        CoTaskMemFree(p);
        return r;
    }
    return ".";
}
}  // namespace

const std::filesystem::path& home_dir() {
    static const std::filesystem::path h = lookup_home();
    return h;
}

bool has_display() { return true; }

std::uint64_t file_identity(const std::filesystem::path& path) {
    // No access rights are needed to ask for a file's identity, and full sharing keeps this from
    // disturbing other users of the file. FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be
    // opened too.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return 0;
    // The lowest bit is set so that an existing file never gives 0, the answer for a missing one.
    return ((static_cast<std::uint64_t>(info.dwVolumeSerialNumber) << 40) ^
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) ^ info.nFileIndexLow) | 1;
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

bool process_alive(long pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Being denied access still proves that the process exists.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so the exit code
    // decides.
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

std::string computer_name() {
    const char* name = std::getenv("COMPUTERNAME");
    return name && *name ? name : "this computer";
}

std::string user_name() {
    const char* name = std::getenv("USERNAME");
    return name && *name ? name : "this user";
}

std::filesystem::path shared_lock_dir() {
    const char* data = std::getenv("ProgramData");
    std::filesystem::path dir = data && *data ? std::filesystem::path(data) / "Mealbrook" : std::filesystem::temp_directory_path();
    std::error_code ec;
    // A folder that exists already is no error, and a failed creation is not reported: the path is
    // returned either way.
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string os_system_name() { return "Windows"; }

std::string os_release() {
    OSVERSIONINFOW v{};
    // The call requires the structure's size to be filled in beforehand.
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExW(&v)) return "";
    return std::to_string(v.dwMajorVersion);
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    // With FILE_APPEND_DATA and no general write right, each write lands at the current end of the
    // file, whatever other handles have added.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

void keep_private(const std::filesystem::path&, bool) {}

void replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = target;
    // Process id and counter keep concurrent writers apart: process 1234 makes names ending in
    // .tmp-1234-0, then .tmp-1234-1. CREATE_NEW below refuses a name already taken.
    tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("Cannot write " + target.string() + ": " + last_error_text(GetLastError()));
    DWORD written = 0;
    // Flushing before the move keeps the target's name from pointing at data not yet on the disk.
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(h);
    // Read before CloseHandle can change it. When the write succeeded and the move failed, the
    // move's own error replaces it below.
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok || !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (ok) err = GetLastError();
        DeleteFileW(tmp.c_str());
        throw std::runtime_error("Cannot write " + target.string() + ": " + last_error_text(err));
    }
}

}  // namespace mb
