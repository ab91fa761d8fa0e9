/*
 * Runs helper output lines through the parser and the printer, and compares what comes out with
 * fixed text. parseEvent turns one line of JSON into an Event of string fields and named lists, or
 * into nothing when the line does not fit. describeEvent, describeList and whyEmpty work on such a
 * parsed Event, so their tests start from JSON text as well and depend on the parser being right.
 * printable is tested on plain strings, and its escapes also show up in the described events. The
 * tests share no state, so they may run in any order.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "Event.hpp"
#include "EventPrinter.hpp"

namespace tavlo::record {
namespace {

TEST(ParseEvent, ReadsTheHelpersEvents) {
    struct Case {
        std::string line;
        Event::Fields fields;
    };
    const Case cases[] = {
        {R"({"detail":"idle","event":"ready"})", {{"detail", "idle"}, {"event", "ready"}}},
        {R"({"event":"screenpermissioncheck","granted":false})",
         {{"event", "screenpermissioncheck"}, {"granted", "false"}}},
        {R"({"detail":"","event":"screenprime","ok":true})",
         {{"detail", ""}, {"event", "screenprime"}, {"ok", "true"}}},
        {R"({"detail":"a\/b \"q\" \\ \n\t\r\b\f","event":"error"})",
         {{"detail", "a/b \"q\" \\ \n\t\r\b\f"}, {"event", "error"}}},
        {"{\"detail\":\"mic device x unavailable \xE2\x80\x94 using\",\"event\":\"error\"}",
         {{"detail", "mic device x unavailable \xE2\x80\x94 using"}, {"event", "error"}}},
        {R"({"detail":"\u00e9\u2014\ud83c\udfb5\u0001","event":"x"})",
         {{"detail", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\xB5\x01"}, {"event", "x"}}},
        {R"( { "event" : "x" , "n" : -1.5e3 , "z" : null } )",
         {{"event", "x"}, {"n", "-1.5e3"}, {"z", "null"}}},
    };
    for (const auto& c : cases) {
        const auto event = parseEvent(c.line);
        // This has to be an ASSERT, because the next line dereferences the optional. It leaves the
        // test at the first line that fails to parse, so later rows are not tried.
        ASSERT_TRUE(event) << c.line;
        EXPECT_EQ(event->fields, c.fields) << c.line;
    }
}

// A list is kept apart from the plain fields, under its own key, and each of its entries is a
// Fields map of the same kind as an event's own.
TEST(ParseEvent, ReadsTheTwoLists) {
    const auto devices =
        parseEvent(R"({"devices":[{"isDefault":true,"name":"Fake Mic A","uid":"fake_mic_a"},)"
                   R"({"isDefault":false,"name":"B","uid":"b"}],"event":"devices"})");
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->name(), "devices");
    ASSERT_EQ(devices->list("devices").size(), 2u);
    EXPECT_EQ(
        devices->list("devices")[0],
        (Event::Fields{{"isDefault", "true"}, {"name", "Fake Mic A"}, {"uid", "fake_mic_a"}}));
    const auto none = parseEvent(R"({"event":"audiosources","sources":[]})");
    ASSERT_TRUE(none);
    // list() gives an empty result both for a list that came empty and for one that was not sent.
    // Looking in lists is how a caller tells the two apart.
    EXPECT_TRUE(none->lists.contains("sources"));
    EXPECT_TRUE(none->list("sources").empty());
    EXPECT_TRUE(none->list("missing").empty());
}

// A line is taken whole or not at all. Some of these are broken JSON; others, such as a nested
// object, a list of numbers or a top-level array, are valid JSON that does not fit an Event's
// strings and lists of flat objects.
TEST(ParseEvent, RefusesWhatIsNotAnEvent) {
    for (const char* line : {
             "",
             "not json",
             "terminate called after throwing",
             R"({"detail":"idle"})",  // no "event"
             R"({"event":"x"} trailing)",
             R"({"event":"x")",
             R"({"event":"x",})",
             R"({"event":"a\qb"})",    // unknown escape
             R"({"event":"\ud83c"})",  // lone high surrogate
             R"({"event":"\udfb5"})",  // lone low surrogate
             R"({"event":"\u12"})",
             "{\"event\":\"raw\nfeed\"}",  // raw control character
             R"({"event":"x","k":{"nested":1}})",
             R"({"event":"x","k":[1,2]})",
             R"({"event":"x","k":[{"a":"b"})",
             R"({"event":"x","k":nope})",
             R"({"event":"x","k":-})",
             R"(["event"])",
         }) {
        EXPECT_FALSE(parseEvent(line)) << line;
    }
}

std::string described(const std::string& line) {
    const auto event = parseEvent(line);
    // An EXPECT, since ASSERT macros need a function returning void. After a failed parse the
    // empty string goes back, so the caller's comparison reports the failure instead of
    // dereferencing nothing.
    EXPECT_TRUE(event) << line;
    return event ? describeEvent(*event) : "";
}

// A detail that is not empty follows the name after a colon. With no detail, or an empty one, the
// other fields follow as key=value. Control characters inside a detail are escaped, so a newline
// sent by the helper shows as a backslash and an n, and the one real newline is the one that ends
// the line.
TEST(DescribeEvent, OneLinePerEvent) {
    struct Case {
        std::string line, text;
    };
    const Case cases[] = {
        {R"({"detail":"idle","event":"ready"})", "ready: idle\n"},
        {R"({"detail":"capturing mic=true system=false","event":"ready"})",
         "ready: capturing mic=true system=false\n"},
        {R"({"detail":"microphone","event":"permission_denied"})",
         "permission_denied: microphone\n"},
        {R"({"event":"screenpermissioncheck","granted":false})",
         "screenpermissioncheck granted=false\n"},
        {R"({"detail":"","event":"screenprime","ok":true})", "screenprime ok=true\n"},
        {R"({"detail":"two\nlines \u001b[2J","event":"error"})", "error: two\\nlines \\x1B[2J\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(described(c.line), c.text) << c.line;
}

TEST(DescribeEvent, AStoppedStreamGetsTheRecoveryHint) {
    for (const auto& [line, first, file] :
         {std::tuple{R"({"detail":"system audio stream stopped: gone","event":"error"})",
                     "error: system audio stream stopped: gone\n", "system.wav"},
          std::tuple{R"({"detail":"microphone stream stopped: gone","event":"error"})",
                     "error: microphone stream stopped: gone\n", "mic.wav"}}) {
        const auto text = described(line);
        EXPECT_TRUE(text.starts_with(first)) << text;
        // The hint names the file of the source that stopped: system.wav for system audio, mic.wav
        // for the microphone.
        EXPECT_NE(text.find(std::string("so ") + file + " gets no more audio"), std::string::npos)
            << text;
        EXPECT_NE(text.find("\"stop\" and then \"start\""), std::string::npos) << text;
        // A host that recovers by itself says so in its own words instead.
        EXPECT_EQ(describeEvent(*parseEvent(line), false), first);
    }
    // This detail also begins with "system audio" but reports no stopped stream, so the source's
    // name alone must not bring up the hint.
    EXPECT_EQ(described(R"({"detail":"system audio: denied","event":"error"})").find("hint"),
              std::string::npos);
}

// A column is as wide as its widest cell, header included, plus two spaces. Width counts
// characters, not bytes: "Café / USB" is 10 characters in 11 bytes, as wide as "Fake Mic A", so
// DEFAULT starts 12 places after NAME does. A false flag leaves its cell blank, and the row then
// ends without trailing spaces.
TEST(DescribeEvent, ListsBecomeAlignedTables) {
    EXPECT_EQ(described(R"({"devices":[{"isDefault":true,"name":"Fake Mic A","uid":"fake_mic_a"},)"
                        R"({"isDefault":false,"name":"Caf\u00e9 \/ USB","uid":"usb"}],)"
                        R"("event":"devices"})"),
              "Input devices (pass a UID to --mic):\n"
              "  UID         NAME        DEFAULT\n"
              "  fake_mic_a  Fake Mic A  yes\n"
              "  usb         Caf\xC3\xA9 / USB\n");
    EXPECT_EQ(described(R"({"event":"audiosources","sources":[{"bundleId":"org.example.demo",)"
                        R"("hasAudio":true,"name":"Demo Player"},{"bundleId":"x","hasAudio":false,)"
                        R"("name":"Quiet"}]})"),
              "Applications (pass an ID to --app):\n"
              "  ID                NAME         PLAYING\n"
              "  org.example.demo  Demo Player  yes\n"
              "  x                 Quiet\n");
    EXPECT_EQ(described(R"({"event":"audiosources","sources":[]})"),
              "Applications (pass an ID to --app):\n  (none)\n");
}

// An empty list's reason, from the priming run's answer.
TEST(WhyEmpty, TellsNothingListedFromNoServer) {
    const auto devices = *parseEvent(R"({"devices":[],"event":"devices"})");
    const auto sources = *parseEvent(R"({"event":"audiosources","sources":[]})");
    // An answer with ok=true, or one that failed for want of a display, still counts as a server
    // that answered, so the list is simply empty. "no-access" changes the reason for applications
    // but not for devices. The other failures here mean no server, and their detail is quoted in
    // brackets for both lists.
    const struct {
        const char* prime;  // "" for no answer
        const char* devices;
        const char* sources;
    } cases[] = {
        {"", "", ""},
        {R"({"detail":"","event":"screenprime","ok":true})", "no input device",
         "no application is connected to the audio server"},
        {R"({"detail":"no display available","event":"screenprime","ok":false})",
         "no input device", "no application is connected to the audio server"},
        {R"({"detail":"no-access","event":"screenprime","ok":false})", "no input device",
         "screen-recording access is missing"},
        {R"({"detail":"Connection refused","event":"screenprime","ok":false})",
         "no audio server answered (Connection refused)",
         "no audio server answered (Connection refused)"},
        {R"({"detail":"the audio server did not answer in time","event":"screenprime","ok":false})",
         "no audio server answered (the audio server did not answer in time)",
         "no audio server answered (the audio server did not answer in time)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prime);
        // The empty string does not parse, so the first row gives a null answer, for which
        // whyEmpty returns no reason at all.
        const auto prime = parseEvent(c.prime);
        // Points into prime, so it is good for this pass of the loop and no longer.
        const Event* answer = prime ? &*prime : nullptr;
        EXPECT_EQ(whyEmpty(devices, answer), c.devices);
        EXPECT_EQ(whyEmpty(sources, answer), c.sources);
    }
    // The reason goes inside the brackets; without one the same place reads just "(none)".
    EXPECT_EQ(describeList(devices, "no input device"),
              "Input devices (pass a UID to --mic):\n  (none: no input device)\n");
}

TEST(Printable, EscapesWhatATerminalWouldObey) {
    // Complete UTF-8 characters outside the control ranges come through byte for byte, so accented
    // names and dashes stay readable.
    EXPECT_EQ(printable("plain caf\xC3\xA9 \xE2\x80\x94"), "plain caf\xC3\xA9 \xE2\x80\x94");
    // Tab and newline get their short escapes; carriage return, DEL and ESC get two upper-case hex
    // digits.
    EXPECT_EQ(printable("a\tb\nc\rd\x7f\x1b"), "a\\tb\\nc\\x0Dd\\x7F\\x1B");
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the 1 would become part of \x9B. The two bytes C2 9B are one character, U+009B, so one
    // escape comes out, not two.
    EXPECT_EQ(printable("csi\xC2\x9B"
                        "1m"),
              "csi\\x9B1m");  // C1 control in UTF-8
    // A lead byte with nothing after it is no control character and is kept. It also covers a
    // string that ends where the second byte would be looked for.
    EXPECT_EQ(printable("\xC2"), "\xC2");
}

}  // namespace
}  // namespace tavlo::record
