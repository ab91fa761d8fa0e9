/*
 * Checks the command channel itself: how input is cut into lines, how each line is answered and
 * when the process ends, without any capture being started. Each test forks a ChildProcess, writes
 * raw text to it and waits for exit status 0 before reading the events, since wait() joins the
 * reader and so completes the list.
 */
#include <gtest/gtest.h>

#include "platform/sim/Sim.hpp"
#include "protocol/ChildProcess.hpp"

namespace tavlo {
namespace {

using test::ChildProcess;
using Lines = std::vector<std::string>;

const std::string kReady = R"({"detail":"idle","event":"ready"})";

TEST(ControlChannel, AnswersInOrderAndExitsZeroOnQuit) {
    ChildProcess child([] { sim::scenario().screenPreflight = false; });
    // Blank lines get no answer, outer blanks and the carriage return are dropped, and case is
    // ignored. An unknown command is named up to the first space; a tab does not separate, so
    // "start\tmic=x" is one unknown word. Nothing after quit is answered.
    child.send(
        "checkscreen\r\n\n   \t \nFoo Bar\nstart\tmic=x\n  CHECKSCREEN  \nquit\ncheckscreen\n");
    EXPECT_EQ(child.wait(), 0);
    const Lines expected{
        kReady,
        R"({"event":"screenpermissioncheck","granted":false})",
        R"({"detail":"unknown command: foo","event":"error"})",
        R"({"detail":"unknown command: start\tmic=x","event":"error"})",
        R"({"event":"screenpermissioncheck","granted":false})",
    };
    EXPECT_EQ(child.events(), expected);
    // Events travel on stderr; stdout carries only audio frames.
    EXPECT_EQ(child.stdoutBytes(), 0u);
}

TEST(ControlChannel, RequestScreenAsksOnlyWithoutAccess) {
    for (bool preflight : {true, false}) {
        for (bool grants : {true, false}) {
            ChildProcess child([=] {
                sim::scenario().screenPreflight = preflight;
                sim::scenario().screenRequestGrants = grants;
            });
            child.send("requestscreen\n");
            child.closeInput();
            EXPECT_EQ(child.wait(), 0);
            // Access already held counts even when a request would be refused.
            const bool granted = preflight || grants;
            EXPECT_EQ(child.events(),
                      (Lines{kReady, std::string(R"({"event":"screenpermission","granted":)") +
                                         (granted ? "true" : "false") + "}"}));
        }
    }
}

TEST(ControlChannel, EndOfInputHandlesEveryQueuedLineThenExitsZero) {
    ChildProcess child;
    std::string input;
    for (int i = 0; i < 20000; ++i) input.append("x").append(std::to_string(i)).append("\n");
    input += "last-without-newline";
    // Everything is written before the program has even announced itself.
    std::thread writer([&] {
        // The input is about 129 kB, more than a default Linux pipe holds, so this write can block
        // until the child reads.
        child.send(input);
        child.closeInput();
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
    writer.join();
    const auto events = child.events();
    // The idle event, 20000 numbered lines and the unterminated last one.
    ASSERT_EQ(events.size(), 20002u);
    EXPECT_EQ(events[0], kReady);
    EXPECT_EQ(events[1], R"({"detail":"unknown command: x0","event":"error"})");
    EXPECT_EQ(events[20000], R"({"detail":"unknown command: x19999","event":"error"})");
    EXPECT_EQ(events[20001],
              R"({"detail":"unknown command: last-without-newline","event":"error"})");
}

TEST(ControlChannel, AnyBytesGetAnAnswerAndNothingCrashes) {
    ChildProcess child;
    std::string input;
    for (int i = 0; i < 256; ++i) {
        // A newline would split its line in two and upset the count below.
        if (i == '\n') continue;
        input += std::string("\xFF\xC3") + static_cast<char>(i) + "\x01\x00junk" +
                 static_cast<char>(i) + "\n";
    }
    // The length is given because a plain C string would end at the first NUL.
    input.append("\0\0\0\n", 4);
    child.send(input);
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    const auto events = child.events();
    EXPECT_EQ(events.size(), 1u + 255u + 1u);
    for (const auto& line : events) {
        EXPECT_EQ(line.find('\0'), std::string::npos);
        EXPECT_TRUE(line.starts_with("{\"detail\":")) << line;
    }
}

TEST(ControlChannel, ClosedOutputsDoNotEndTheProcess) {
    for (auto [readStdout, readStderr] :
         {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
        // Writing to a pipe nobody reads raises SIGPIPE, which by default kills the process;
        // wait() would then return -1.
        ChildProcess child({}, readStdout, readStderr);
        for (int i = 0; i < 100; ++i) child.send("nonsense\n");
        child.send("checkscreen\n");
        child.closeInput();
        EXPECT_EQ(child.wait(), 0) << readStdout << readStderr;
        if (readStderr) {
            // The idle event, 100 errors and the checkscreen answer.
            EXPECT_EQ(child.events().size(), 102u);
        }
    }
}

}  // namespace
}  // namespace tavlo
