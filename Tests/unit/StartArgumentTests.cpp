/*
 * A single table pins down how the start argument is split into a microphone, an application and
 * an echo switch. Tokens of the form key=value are read when a known key is among them; otherwise
 * the whole argument names the microphone.
 */
#include <gtest/gtest.h>

#include "StartArgument.hpp"

namespace tavlo {
namespace {

TEST(ParseStartArgument, Table) {
    using O = std::optional<std::string>;
    const O none;
    struct Case {
        O argument;
        O mic;
        O app;
        // The default lets rows that have nothing to do with echo leave the value out.
        bool cancelEcho = false;
    };
    // Keys ignore case, while microphone and application values keep theirs. A token splits at its
    // first equals sign, so "mic=a=b" gives "a=b". The last non-empty value wins: "mic=A mic="
    // stays at A. Once a known key appears, loose words are dropped, which is why "Built In
    // echo=cancel" names no microphone, and "mic=" alone does not fall back to the whole argument
    // either.
    const Case cases[] = {
        {none, none, none},
        {"", none, none},
        {"mic=ABC app=us.zoom.xos", "ABC", "us.zoom.xos"},
        {"app=x mic=y", "y", "x"},
        {"APP=us.zoom.xos", none, "us.zoom.xos"},
        {"Mic=Keep.Case", "Keep.Case", none},
        {"mic=", none, none},
        {"mic=A mic=B", "B", none},
        {"mic=A mic=", "A", none},
        {"mic=Built%20In app=x", "Built In", "x"},
        {"mic=caf%C3%A9", "caf\xC3\xA9", none},
        {"mic=100%", "100%", none},
        {"mic=%zz", "%zz", none},
        {"mic=%4", "%4", none},
        {"mic=%FF", "%FF", none},  // decodes to invalid UTF-8: kept raw
        {"mic=a+b", "a+b", none},
        {"mic=a=b", "a=b", none},
        {"foo=1 mic=X", "X", none},
        {"SomeDevice:UID", "SomeDevice:UID", none},
        {"Built In Mic", "Built In Mic", none},
        {"x=1", "x=1", none},
        {"Built%20In", "Built%20In", none},  // the whole-argument form is not decoded
        {"mic=A\tapp=B", "A", "B"},
        {"mic=A\xC2\xA0"
         "app=B",
         "A", "B"},  // no-break space separates tokens
        {"mic=A\xE2\x80\x83\xE2\x80\xA8"
         "app=B",
         "A", "B"},
        {"junk mic=X", "X", none},
        {"micro=1", "micro=1", none},
        {"=x mic=y", "y", none},
        {"echo=cancel", none, none, true},
        {"mic=A echo=cancel app=B", "A", "B", true},
        {"ECHO=Cancel", none, none, true},
        {"echo=c%61ncel", none, none, true},
        {"echo=off", none, none, false},
        {"echo=cancel echo=off", none, none, false},
        {"echo=off echo=cancel", none, none, true},
        {"echo=cancel echo=", none, none, true},
        {"echo=loud", none, none, false},
        {"echo=", none, none, false},
        {"Built In echo=cancel", none, none, true},
        {"echo", "echo", none, false},  // no key: the whole argument names the device
        {"echoes=cancel", "echoes=cancel", none, false},
        {"mic=echo=cancel", "echo=cancel", none, false},
    };
    for (const auto& c : cases) {
        const auto choice = parseStartArgument(c.argument);
        // The argument is printed on failure because the rows have no names; a placeholder stands
        // for the absent one.
        EXPECT_EQ(choice.micUID, c.mic) << c.argument.value_or("<absent>");
        EXPECT_EQ(choice.appBundleID, c.app) << c.argument.value_or("<absent>");
        EXPECT_EQ(choice.cancelEcho, c.cancelEcho) << c.argument.value_or("<absent>");
    }
}

}  // namespace
}  // namespace tavlo
