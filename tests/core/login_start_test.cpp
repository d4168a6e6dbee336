// Start at login: the entries written for each platform, and removing them touches nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/login_start.hpp"
#include "printers/process.hpp"
#include "temp_dir.hpp"

namespace {

using mb::LoginCommand;
using mb::LoginStartKind;

// Binary mode returns the bytes as they were written. A file that cannot be opened reads as empty
// text.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Returns the value of the first key=value line, or empty text when there is none. The newline in
// the search keeps Exec from matching inside TryExec, and it also means a key on the very first
// line is not found. For Exec the value starts at + 6: the newline, four letters and the equals
// sign. Without a closing newline, substr runs to the end of the text.
std::string line_of(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(LoginStart, EachAgentHasItsOwnEntryRunningItInTheTray) {
    // With no settings file the entry has the bare program name and its command carries no
    // --settings.
    const LoginCommand plain{"/usr/bin/mealbrook-printer-agent", ""};
    EXPECT_EQ(mb::login_entry_name(plain), "mealbrook-printer-agent");
    EXPECT_EQ(line_of(mb::autostart_entry_text(plain), "Exec"), "/usr/bin/mealbrook-printer-agent --listen --minimized");

    // A settings file whose path needs quoting: the desktop entry's quoting, then its value escapes.
    const LoginCommand brand{"/opt/agent/mealbrook-printer-agent", "/home/ade/Brand \"A\" $1 100%.json"};
    // The suffix comes from the settings file's name without folder and extension; the spaces,
    // quotes, $ and % drop out, so Brand "A" $1 100% becomes BrandA1100.
    EXPECT_EQ(mb::login_entry_name(brand), "mealbrook-printer-agent-BrandA1100");
    // Two layers of escaping add up here. Quoting the argument puts a backslash before each inner
    // quote and the $, then the value's own escaping doubles that backslash, so the file holds
    // two. The % is doubled because a single one starts a field code in an Exec line.
    EXPECT_EQ(line_of(mb::autostart_entry_text(brand), "Exec"),
              "/opt/agent/mealbrook-printer-agent --listen --minimized --settings "
              "\"/home/ade/Brand \\\\\"A\\\\\" \\\\$1 100%%.json\"");

    // The same path needs other escaping here: the plist is XML, so quotes become &quot;, while $
    // and % have no special meaning and stay as they are.
    const std::string plist = mb::launch_agent_text(brand);
    EXPECT_NE(plist.find("<string>com.mealbrook.mealbrook-printer-agent-BrandA1100</string>"), std::string::npos);
    EXPECT_NE(plist.find("<string>/home/ade/Brand &quot;A&quot; $1 100%.json</string>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("<string>--minimized</string>"), std::string::npos);
    EXPECT_NE(plist.find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
}

TEST(LoginStart, WrittenAndRemovedLeavingOthersAlone) {
    mbtest::TempDir home;
    const LoginCommand c{"/usr/bin/mealbrook-printer-agent", ""};
    // Kind and path are passed in, so both formats are checked on whichever system runs the test.
    // Nothing here creates the folder before the first call, which has to cope with that itself.
    for (LoginStartKind kind : {LoginStartKind::xdg_autostart, LoginStartKind::launch_agent}) {
        const auto file = home / (kind == LoginStartKind::xdg_autostart ? "autostart/agent.desktop" : "LaunchAgents/agent.plist");
        const auto neighbour = file.parent_path() / "someone-else.desktop";
        mb::set_login_file(kind, file, c, true);
        ASSERT_TRUE(mb::has_login_file(file));
        if (kind == LoginStartKind::xdg_autostart && std::filesystem::exists("/usr/bin/desktop-file-validate"))
            EXPECT_EQ(std::system(("desktop-file-validate '" + file.string() + "'").c_str()), 0);
        EXPECT_NE(read(file).find("--listen"), std::string::npos);
        mbtest::write_file(neighbour, "[Desktop Entry]\nExec=other\n");
        mb::set_login_file(kind, file, c, true);  // again: still one entry
        mb::set_login_file(kind, file, c, false);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(std::filesystem::exists(neighbour));
        mb::set_login_file(kind, file, c, false);  // nothing there: nothing to do

        // A file of that name that is not ours is neither replaced nor removed.
        mbtest::write_file(file, "mine\n");
        // The path and kind are the same as before, so only what the file holds can mark it as
        // foreign. Both switching on and switching off must throw, and the content must survive
        // both.
        EXPECT_THROW(mb::set_login_file(kind, file, c, true), std::runtime_error);
        EXPECT_THROW(mb::set_login_file(kind, file, c, false), std::runtime_error);
        EXPECT_EQ(read(file), "mine\n");
    }
}

TEST(LoginStart, TheAutostartFolderFollowsXdgConfigHome) {
    mbtest::TempDir dir;
    const LoginCommand c{"/usr/bin/mealbrook-printer-agent", "/srv/brand-b.json"};
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(mb::login_file(LoginStartKind::xdg_autostart, c), dir / "autostart/mealbrook-printer-agent-brand-b.desktop");
    // Takes no path, so it finds the entry through the environment. XDG_CONFIG_HOME has to point
    // into the temporary folder by now, or this would write to the real autostart folder of
    // whoever runs the test.
    mb::set_start_at_login(c, true);
    EXPECT_TRUE(mb::starts_at_login(c));
    EXPECT_TRUE(std::filesystem::exists(dir / "autostart/mealbrook-printer-agent-brand-b.desktop"));
    mb::set_start_at_login(c, false);
    EXPECT_FALSE(mb::starts_at_login(c));
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    // The XDG rules have relative paths ignored, so the lookup falls back to .config. This step
    // only asks for the path and writes nothing, since that folder is the user's own.
    EXPECT_NE(mb::login_file(LoginStartKind::xdg_autostart, c).string().find("/.config/autostart/"), std::string::npos);
    ::unsetenv("XDG_CONFIG_HOME");
}

#ifdef MB_LOGIN_PROBE
// Windows: the user's Run key holds the command (the program and the settings file quoted) while it is
// on, and nothing of ours once it is off; a neighbour's value is left alone.
TEST(LoginStart, TheRunKeyUnderWine) {
    // Going through env sets the two Wine variables for the child alone and leaves this process's
    // environment as it was.
    const auto r = mb::run_process({"/usr/bin/env", std::string("WINEPREFIX=") + MB_LOGIN_WINE_PREFIX, "WINEDEBUG=-all",
                                    "/usr/lib/wine/wine64", MB_LOGIN_PROBE},
                                   true, std::chrono::seconds(100));
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_status, 0) << r.out;
    std::string out = r.out;  // Windows ends its lines with \r\n
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_NE(out.find("on: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("value: \"C:\\Program Files\\Mealbrook\\mealbrook-printer-agent.exe\" --listen --minimized "
                         "--settings \"C:\\Shops\\Brand A.json\"\n"),
              std::string::npos)
        << out;
    // Matched as one piece, so the three lines must follow each other directly: switched off, no
    // value of ours left, and the neighbour's value still in place.
    EXPECT_NE(out.find("off: 1\nleft: (none)\nother: other.exe\n"), std::string::npos) << out;
}
#endif

}  // namespace
