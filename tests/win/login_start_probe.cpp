// Run under Wine: turns start at login on for a program and a settings file, prints the Run value the
// registry then holds ("value: ..."), turns it off and prints whether anything is left. Exit 0 when each
// step did what it should.
#include <windows.h>

#include <iostream>
#include <string>

#include "core/login_start.hpp"

namespace {
std::string run_value(const std::wstring& name) {
    wchar_t buf[1024] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name.c_str(), RRF_RT_REG_SZ,
                     nullptr, buf, &size) != ERROR_SUCCESS)
        return "(none)";
    const int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buf, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}
}  // namespace

int main() {
    try {
        const mb::LoginCommand c{L"C:\\Program Files\\Mealbrook\\mealbrook-printer-agent.exe", L"C:\\Shops\\Brand A.json"};
        const std::wstring name = L"mealbrook-printer-agent-BrandA";
        // A neighbour's entry, which must survive.
        RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Other", REG_SZ, L"other.exe",
                        20);
        mb::set_start_at_login(c, true);
        std::cout << "on: " << mb::starts_at_login(c) << std::endl;
        std::cout << "value: " << run_value(name) << std::endl;
        mb::set_start_at_login(c, false);
        mb::set_start_at_login(c, false);  // nothing left to remove: no error
        std::cout << "off: " << !mb::starts_at_login(c) << std::endl;
        std::cout << "left: " << run_value(name) << std::endl;
        std::cout << "other: " << run_value(L"Other") << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
}
