/*
 * Builds the per-user file that starts the agent at login, as a desktop entry or a launch agent
 * property list, and writes, finds or removes it. One argument list feeds both formats, each of
 * which escapes it by its own rules. The entry name derived from the settings path gives the file
 * name and, in the property list, the label. Each text carries a marker that has_login_file looks
 * for before set_login_file replaces or deletes a file, so changing a marker would make files
 * already written look foreign.
 */
#include "core/login_start.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/platform.hpp"

namespace mb {

namespace {

// Marks a file as ours, so removing it never takes a file someone else put there.
constexpr const char* OURS = "X-Mealbrook-Printer-Agent=true";
constexpr const char* OURS_PLIST = "<!-- written by Mealbrook Printer Agent -->";

// A file that cannot be opened reads as empty text, so no marker is found in it and set_login_file
// refuses to touch it.
std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One argument of a desktop entry's Exec key: quoted when it holds anything but plain characters, with
// the quoting rules' backslashes, then the value's own escapes.
std::string exec_argument(const std::string& arg) {
    std::string out;
    // An empty argument is not plain: it must come out as a pair of quotes, or it would vanish
    // from the command line.
    bool plain = !arg.empty();
    for (char c : arg)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' ||
              static_cast<unsigned char>(c) >= 0x80))
            plain = false;
    if (plain) return arg;
    out += '"';
    for (char c : arg) {
        // Quoting escapes these with a backslash, and the value escapes every backslash again.
        if (c == '\\') {
            // Four backslashes stand for one: undoing the value's escapes leaves two, undoing the
            // quoting leaves one.
            out += "\\\\\\\\";
            continue;
        }
        // For example a$b becomes "a\\$b": the value's escapes reduce that to \$ and the quoting
        // then to a plain $.
        if (c == '"' || c == '`' || c == '$') out += "\\\\";
        // A percent sign starts a field code in Exec, so a literal one is doubled.
        if (c == '%') {
            out += "%%";
            continue;
        }
        // A line break would end the Exec key early, so it is dropped.
        if (c == '\n' || c == '\r') continue;
        out += c;
    }
    out += '"';
    return out;
}

// Apply this once, to raw text: a second pass would escape the ampersands written by the first.
std::string xml_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The program must stay first, since both formats take the first item as what to run.
std::vector<std::string> arguments(const LoginCommand& c) {
    std::vector<std::string> a{c.program.string(), "--listen", "--minimized"};
    if (!c.settings.empty()) {
        a.push_back("--settings");
        a.push_back(c.settings.string());
    }
    return a;
}

}  // namespace

// "brand a.json" adds "-branda". A settings name with no usable character gets "-settings", which
// keeps it apart from the default agent's entry.
std::string login_entry_name(const LoginCommand& c) {
    std::string name = "mealbrook-printer-agent";
    if (c.settings.empty()) return name;
    std::string stem;
    for (char ch : c.settings.stem().string())
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') stem += ch;
    return stem.empty() ? name + "-settings" : name + "-" + stem;
}

std::string autostart_entry_text(const LoginCommand& c) {
    std::string exec;
    for (const std::string& a : arguments(c)) exec += (exec.empty() ? "" : " ") + exec_argument(a);
    std::string name = "Mealbrook Printer Agent";
    if (!c.settings.empty()) name += " (" + c.settings.stem().string() + ")";
    // The entry is read line by line, so a break in the settings name would start a new key.
    for (char& ch : name)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + name + "\n"
           "Comment=Prints Mealbrook receipts and kitchen tickets\n"
           "Exec=" + exec + "\n"
           "Icon=mealbrook-printer-agent\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n" +
           OURS + "\n";
}

std::string launch_agent_text(const LoginCommand& c) {
    std::string args;
    for (const std::string& a : arguments(c)) args += "    <string>" + xml_text(a) + "</string>\n";
    // The marker follows the XML declaration because that declaration must open the document.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" +
           std::string(OURS_PLIST) +
           "\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>Label</key>\n  <string>com.mealbrook." + xml_text(login_entry_name(c)) + "</string>\n"
           "  <key>ProgramArguments</key>\n  <array>\n" + args + "  </array>\n"
           "  <key>RunAtLoad</key>\n  <true/>\n"
           "  <key>ProcessType</key>\n  <string>Interactive</string>\n"
           "</dict>\n</plist>\n";
}

std::filesystem::path login_file(LoginStartKind kind, const LoginCommand& c) {
    if (kind == LoginStartKind::launch_agent)
        return home_dir() / "Library" / "LaunchAgents" / ("com.mealbrook." + login_entry_name(c) + ".plist");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG base directory rules: a relative value is ignored.
    const std::filesystem::path config = (xdg && *xdg && std::filesystem::path(xdg).is_absolute())
                                             ? std::filesystem::path(xdg)
                                             : home_dir() / ".config";
    return config / "autostart" / (login_entry_name(c) + ".desktop");
}

// The command inside is not compared with the current one: an entry that names an old program path
// still counts as present.
bool has_login_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    const std::string text = read_all(file);
    return text.find(OURS) != std::string::npos || text.find(OURS_PLIST) != std::string::npos;
}

void set_login_file(LoginStartKind kind, const std::filesystem::path& file, const LoginCommand& c, bool on) {
    std::error_code ec;
    const bool there = std::filesystem::exists(file, ec);
    if (there && !has_login_file(file))
        throw std::runtime_error(file.string() + " was not written by this agent; it is left as it is");
    if (!on) {
        // When the file vanished after the check, remove returns false with ec clear. That is the
        // wanted state, so only a set ec throws.
        if (there && !std::filesystem::remove(file, ec) && ec)
            throw std::runtime_error("cannot remove " + file.string() + ": " + ec.message());
        return;
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    replace_file_atomically(file, kind == LoginStartKind::launch_agent ? launch_agent_text(c) : autostart_entry_text(c));
}

}  // namespace mb
