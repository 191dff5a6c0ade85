// servod's options and keys are told in three places: its --help, servod(1)
// and the README. All three name the same ones, and servod takes each.
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

#include "support.h"

namespace {

using names = std::set<std::string>;

names matches(const std::string &text, const std::regex &re)
{
    names found;
    for (std::sregex_iterator m(text.begin(), text.end(), re), end; m != end; ++m)
        found.insert((*m)[1]);
    return found;
}

// The page as it reads: no "\-" nor font changes.
std::string unescaped(const std::string &roff)
{
    return std::regex_replace(std::regex_replace(roff, std::regex(R"(\\-)"), "-"), std::regex(R"(\\f.|")"), "");
}

// Its .SH section, only the lines that head an item (.TP) if asked.
std::string man_section(const std::string &page, const std::string &name, bool item_heads)
{
    const std::size_t from = page.find("\n.SH " + name + "\n");
    std::string text, kept;
    if (from != std::string::npos)
        text = page.substr(from + 1, page.find("\n.SH ", from + 1) - from);
    if (!item_heads)
        return text;
    for (std::size_t tp = text.find(".TP\n"); tp != std::string::npos; tp = text.find(".TP\n", tp + 1))
        kept += text.substr(tp + 4, text.find('\n', tp + 4) - tp - 4) + "\n";
    return kept;
}

TEST(ServodOptions, HelpManPageAndReadmeNameTheSameOnesAndServodTakesEach)
{
    const std::regex option(R"(--([a-z][a-z-]*))"), key(R"(([a-z][a-z-]*) *=)"), quoted("`([a-z][a-z-]*)`");
    const run_result help = run(SERVOD_EXE, {"--help"});
    ASSERT_EQ(help.status, 0);
    const std::string page = unescaped(slurp(SERVO_SOURCE_DIR "/man/servod.1"));
    const std::string readme = slurp(SERVO_SOURCE_DIR "/README.md");

    const names options = matches(help.out, option);
    EXPECT_EQ(matches(man_section(page, "SYNOPSIS", false), option), options) << "the man page's synopsis";
    names described = options;
    described.insert("help"); // which printed the others
    EXPECT_EQ(matches(man_section(page, "OPTIONS", true), option), described) << "the man page's options";

    // Every option but --config is a key of the file, and so are the
    // pipes, which the command line's servo has from the build.
    names keys = options;
    keys.erase("config");
    keys.insert({"command", "status"});
    EXPECT_EQ(matches(man_section(page, "CONFIGURATION FILE", true), key), keys) << "the man page's keys";
    const std::size_t listed = readme.find("Daemon keys:");
    ASSERT_NE(listed, std::string::npos);
    EXPECT_EQ(matches(readme.substr(listed, readme.find("(below)", listed) - listed), quoted), keys)
        << "the README's keys";

    for (const std::string &o : options) {
        const run_result r = run(SERVOD_EXE, {"--" + o});
        EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << o << ": " << r.err;
    }
}

} // namespace
