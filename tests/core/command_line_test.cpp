// The command line as a person types it: what each form asks, and the one-line errors with status 2.
#include <gtest/gtest.h>

#include <sstream>

#include "core/command_line.hpp"

namespace {

using mb::CommandLine;

struct Parsed {
    mb::ParsedCommandLine result;
    std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
    // A real command line carries the program name in argv[0], so the cases list just what a
    // person types after it.
    args.insert(args.begin(), "mealbrook-printer-agent");
    std::vector<const char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // parse has returned.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    // The texts start empty because the streams are filled by the call inside this same
    // initialiser; they are copied once it has returned.
    Parsed p{mb::parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err), "", ""};
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(CommandLine, EachFormAsksWhatItSays) {
    struct Case {
        std::vector<std::string> args;
        CommandLine::Mode mode;
        bool listen, minimized;
        std::string settings, order, only;
    };
    // The settings file is taken both as a separate argument and after an equals sign, a path with
    // a space stays whole, and an order keeps its # as typed. What a form does not mention stays
    // false or empty.
    const Case cases[] = {
        {{}, CommandLine::Mode::window, false, false, "", "", ""},
        {{"--listen", "--minimized"}, CommandLine::Mode::window, true, true, "", "", ""},
        {{"--settings", "/srv/brand a.json", "--listen"}, CommandLine::Mode::window, true, false, "/srv/brand a.json", "", ""},
        {{"--settings=/srv/b.json", "--headless"}, CommandLine::Mode::headless, false, false, "/srv/b.json", "", ""},
        {{"--printouts"}, CommandLine::Mode::printouts, false, false, "", "", ""},
        {{"--reprint", "#D1009"}, CommandLine::Mode::reprint, false, false, "", "#D1009", ""},
        {{"--reprint", "D1009", "--only", "Bar Counter"}, CommandLine::Mode::reprint, false, false, "", "D1009", "Bar Counter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Parsed p = parse(c.args);
        ASSERT_TRUE(p.result.run.has_value()) << p.err;
        EXPECT_EQ(p.result.run->mode, c.mode);
        EXPECT_EQ(p.result.run->listen, c.listen);
        EXPECT_EQ(p.result.run->minimized, c.minimized);
        EXPECT_EQ(p.result.run->settings, c.settings);
        EXPECT_EQ(p.result.run->order, c.order);
        EXPECT_EQ(p.result.run->only, c.only);
        EXPECT_EQ(p.err, "");
    }
}

TEST(CommandLine, WrongFormsEndWithTwoAndOneLine) {
    // In turn: an unknown option, two options without their value, --only without --reprint,
    // combinations of modes or of window options with another mode, and a bare word.
    const std::vector<std::vector<std::string>> wrong = {
        {"--bogus"}, {"--reprint"}, {"--settings"}, {"--only", "receipt"}, {"--headless", "--printouts"},
        {"--headless", "--listen"}, {"--printouts", "--reprint", "D1"}, {"--minimized", "--reprint", "D1"},
        {"stray"},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Parsed p = parse(args);
        EXPECT_FALSE(p.result.run.has_value());
        EXPECT_EQ(p.result.exit_status, 2);
        // Must come before the one-line check: on empty text find gives npos and size() - 1 wraps
        // round to the same value, so that check would pass with no message at all.
        ASSERT_FALSE(p.err.empty());
        EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << "one line: " << p.err;
        EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
    }
}

TEST(CommandLine, HelpAndVersionAnswerAndEndWithZero) {
    const Parsed help = parse({"--help"});
    EXPECT_FALSE(help.result.run.has_value());
    EXPECT_EQ(help.result.exit_status, 0);
    // Looks for the spelling of each option and not for the layout, so the wording around them can
    // change freely. A new option has to be added to this list by hand.
    for (const char* option : {"--settings FILE", "--headless", "--listen", "--minimized", "--printouts",
                               "--reprint ORDER", "--only receipt|STATION", "--version", "Exit status"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
    const Parsed version = parse({"--version"});
    EXPECT_EQ(version.result.exit_status, 0);
    EXPECT_EQ(version.out, std::string("mealbrook-printer-agent ") + mb::agent_version() + "\n");
}

}  // namespace
