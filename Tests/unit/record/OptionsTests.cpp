/*
 * Checks the command line from both ends: parseOptions turns arguments into Options or an
 * OptionError with a reason, and startCommand turns Options into the one-line start command. The
 * parsing tests go through parsed() where success is expected and look at the error itself where
 * it is not. The command tests fill in Options by hand, so they do not depend on parsing.
 */
#include <gtest/gtest.h>

#include "Options.hpp"

namespace tavlo::record {
namespace {

Options parsed(const std::vector<std::string>& args) {
    const auto result = parseOptions(args);
    if (const auto* error = std::get_if<OptionError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << error->message;
        // ADD_FAILURE marks the test as failed without leaving it, so the caller goes on with
        // default Options.
        return {};
    }
    return std::get<Options>(result);
}

TEST(Options, AcceptsEveryOptionInBothForms) {
    const auto o =
        parsed({"--mic", "fake_mic_a", "--app=org.example.demo", "--seconds", "2.5", "--out=rec",
                "--json", "--helper", "/opt/TavloDodurod", "--no-recover", "--cancel-echo"});
    EXPECT_EQ(o.mic, "fake_mic_a");
    EXPECT_EQ(o.app, "org.example.demo");
    // 2.5 has an exact binary form, so plain equality is enough here.
    EXPECT_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.out, "rec");
    EXPECT_EQ(o.helper, "/opt/TavloDodurod");
    EXPECT_TRUE(o.json);
    EXPECT_FALSE(o.recover);
    EXPECT_TRUE(o.cancelEcho);
    EXPECT_FALSE(o.list);
    EXPECT_FALSE(o.help);
}

TEST(Options, Defaults) {
    const auto o = parsed({});
    EXPECT_FALSE(o.mic || o.app || o.seconds || o.helper);
    EXPECT_EQ(o.out, ".");
    EXPECT_FALSE(o.list || o.json || o.help || o.cancelEcho);
    EXPECT_TRUE(o.recover);
}

TEST(Options, ValuesAreTakenAsTheyCome) {
    // A value may look like an option or hold "=" and spaces; the last of a repeated option wins.
    const auto o = parsed({"--mic", "--weird", "--app=a=b c", "--out", "x", "--out", "y"});
    EXPECT_EQ(o.mic, "--weird");
    EXPECT_EQ(o.app, "a=b c");
    EXPECT_EQ(o.out, "y");
}

// Help is given even when another argument is wrong, as with --bogus after it, so a user who asks
// for help does not get an error instead.
TEST(Options, HelpWinsWhereverItStands) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--mic", "x", "--help"}, {"--help", "--bogus"}}) {
        EXPECT_TRUE(parsed(args).help) << args.back();
    }
    // --json and --helper still mean something when listing, so they may go with --list; the
    // options for recording are refused in the next test.
    EXPECT_TRUE(parsed({"--list", "--json", "--helper", "h"}).list);
}

TEST(Options, RejectsBadCommandLinesWithAReason) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // nan and inf are spellings a number parser may accept, and 1e400 is too large for a double,
    // so each needs refusing in its own right. "5s" shows that the whole value must be a number,
    // not just its start. --list is refused with a recording option whichever comes first, so the
    // clash cannot be judged from the arguments before it alone.
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"record.wav"}, "unexpected argument 'record.wav'"},
        {{"--mic"}, "--mic needs a value"},
        {{"--seconds"}, "--seconds needs a value"},
        {{"--mic="}, "--mic needs a non-empty value"},
        {{"--out", ""}, "--out needs a non-empty value"},
        {{"--list=yes"}, "--list takes no value"},
        {{"--json=1"}, "--json takes no value"},
        {{"--seconds", "0"}, "--seconds needs a number"},
        {{"--seconds", "-1"}, "--seconds needs a number"},
        {{"--seconds", "abc"}, "--seconds needs a number"},
        {{"--seconds", "5s"}, "--seconds needs a number"},
        {{"--seconds", "nan"}, "--seconds needs a number"},
        {{"--seconds", "inf"}, "--seconds needs a number"},
        {{"--seconds", "86401"}, "--seconds needs a number"},
        {{"--seconds", "1e400"}, "--seconds needs a number"},
        {{"--list", "--mic", "x"}, "--list only lists"},
        {{"--seconds", "3", "--list"}, "--list only lists"},
        {{"--list", "--no-recover"}, "--list only lists"},
        {{"--no-recover=no"}, "--no-recover takes no value"},
        {{"--cancel-echo=yes"}, "--cancel-echo takes no value"},
        {{"--list", "--cancel-echo"}, "--list only lists"},
    };
    for (const auto& c : cases) {
        const auto result = parseOptions(c.args);
        const auto* error = std::get_if<OptionError>(&result);
        // An ASSERT, because the next line reads through the pointer, which is null if the
        // arguments were accepted.
        ASSERT_NE(error, nullptr) << c.args.front();
        EXPECT_NE(error->message.find(c.message), std::string::npos)
            << "got: " << error->message << ", wanted: " << c.message;
    }
}

TEST(Options, UsageNamesEveryOption) {
    for (const char* name : {"--mic", "--app", "--seconds", "--out", "--no-recover",
                             "--cancel-echo", "--list", "--json", "--helper", "--help"}) {
        EXPECT_NE(usageText().find(name), std::string::npos) << name;
    }
}

// The command is split at spaces and each part at its "=", so both are escaped in values, and "%"
// is too, or "100%" could not be told from the start of an escape. Escaping goes byte by byte: the
// two UTF-8 bytes of é become %C3%A9. Letters, digits, dots, dashes and underscores stay as they
// are.
TEST(StartCommand, EncodesValuesSoTheyStayOneToken) {
    struct Case {
        std::optional<std::string> mic, app;
        std::string line;
        // Comes last with a default, so that rows which do not cancel echo can leave it out.
        bool cancelEcho = false;
    };
    const Case cases[] = {
        {{}, {}, "start"},
        {"fake_mic_a", {}, "start mic=fake_mic_a"},
        {{}, "org.example.demo", "start app=org.example.demo"},
        {"a", "b", "start mic=a app=b"},
        {"Built In Mic", {}, "start mic=Built%20In%20Mic"},
        {"100%", {}, "start mic=100%25"},
        {"a=b", {}, "start mic=a%3Db"},
        {"tab\there", {}, "start mic=tab%09here"},
        {"line\nfeed", {}, "start mic=line%0Afeed"},
        {"del\x7f", {}, "start mic=del%7F"},
        {"caf\xC3\xA9", {}, "start mic=caf%C3%A9"},
        {"nb\xC2\xA0sp", {}, "start mic=nb%C2%A0sp"},  // a Unicode space would split the token
        {"alsa_input.usb-Foo_Bar-00.analog-stereo", "us.zoom.xos",
         "start mic=alsa_input.usb-Foo_Bar-00.analog-stereo app=us.zoom.xos"},
        {{}, {}, "start echo=cancel", true},
        {"a", "b", "start mic=a app=b echo=cancel", true},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so a mic or app from an earlier row cannot carry over.
        Options o;
        o.mic = c.mic;
        o.app = c.app;
        o.cancelEcho = c.cancelEcho;
        EXPECT_EQ(startCommand(o), c.line);
    }
}

}  // namespace
}  // namespace tavlo::record
