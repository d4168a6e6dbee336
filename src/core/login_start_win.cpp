/*
 * Keeps the login entry as a string value under the current user's Run key, named by
 * login_entry_name and holding the full command line. Setting, removing and checking all derive
 * the same value name, so a changed settings path addresses a different entry.
 */
#include "core/login_start.hpp"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace mb {

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring wide(const std::string& utf8) {
    // The conversion call reports an error for a length of zero, so empty text returns early.
    if (utf8.empty()) return {};
    // The first call only measures and the second fills. The length is passed explicitly, so n
    // counts no terminator.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::wstring quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

// The command line the Run key starts: the program and each path quoted, as Windows splits it.
std::wstring run_command(const LoginCommand& c) {
    std::wstring cmd = quoted(c.program.wstring()) + L" --listen --minimized";
    if (!c.settings.empty()) cmd += L" --settings " + quoted(c.settings.wstring());
    return cmd;
}

std::string system_message(LSTATUS status) {
    // Zeroed, so a failed FormatMessageA leaves empty text and the caller gets "error" with the
    // number instead.
    char buf[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(status), 0,
                   buf, sizeof buf, nullptr);
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "error " + std::to_string(status) : text;
}

}  // namespace

void set_start_at_login(const LoginCommand& c, bool on) {
    const std::wstring name = wide(login_entry_name(c));
    if (!on) {
        const LSTATUS st = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, name.c_str());
        // A value that is already missing counts as removed, so switching off twice succeeds.
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
            throw std::runtime_error("cannot remove the Run entry: " + system_message(st));
        return;
    }
    const std::wstring cmd = run_command(c);
    // The size is in bytes and includes the terminator: a command of 10 characters passes 22.
    const LSTATUS st = RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, name.c_str(), REG_SZ, cmd.c_str(),
                                       static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
    if (st != ERROR_SUCCESS) throw std::runtime_error("cannot write the Run entry: " + system_message(st));
}

bool starts_at_login(const LoginCommand& c) {
    const std::wstring name = wide(login_entry_name(c));
    DWORD size = 0;
    // Without a data buffer this asks only whether a string value exists; its command is not
    // compared.
    return RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

}  // namespace mb
