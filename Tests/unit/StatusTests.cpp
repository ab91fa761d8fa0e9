/*
 * Pins the exact bytes of the JSON encoder and of the event lines built with it. Keys come out
 * sorted whatever order they are given in, which lets other tests compare whole lines as text. The
 * Status tests add the line framing, first for one event and then for many threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "FrameWriter.hpp"
#include "Json.hpp"
#include "support/TestSupport.hpp"

namespace tavlo {
namespace {

TEST(Json, WorkedExamplesByteForByte) {
    EXPECT_EQ(encodeJson({{"event", "ready"}, {"detail", "idle"}}),
              R"({"detail":"idle","event":"ready"})");
    EXPECT_EQ(encodeJson({{"event", "screenpermissioncheck"}, {"granted", false}}),
              R"({"event":"screenpermissioncheck","granted":false})");
    EXPECT_EQ(encodeJson({{"event", "screenprime"}, {"ok", true}, {"detail", ""}}),
              R"({"detail":"","event":"screenprime","ok":true})");
}

TEST(Json, NestedObjectsSortTheirKeys) {
    const std::vector<JsonFlatObject> devices{
        {{"uid", "a/b"}, {"name", "Mic"}, {"isDefault", true}}};
    EXPECT_EQ(encodeJson({{"event", "devices"}, {"devices", devices}}),
              R"({"devices":[{"isDefault":true,"name":"Mic","uid":"a\/b"}],"event":"devices"})");
    EXPECT_EQ(encodeJson({{"event", "devices"}, {"devices", std::vector<JsonFlatObject>{}}}),
              R"({"devices":[],"event":"devices"})");
}

TEST(Json, StringEscapes) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"line\nbreak", R"("line\nbreak")"},
        {"a/b", R"("a\/b")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"tab\tcr\r", R"("tab\tcr\r")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"em \xE2\x80\x94 dash", "\"em \xE2\x80\x94 dash\""},
        {"bad \xFF\xC3 end", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

TEST(Status, EachEventIsOneLine) {
    test::EventCapture events;
    Status::emitObject({{"event", "error"}, {"detail", "one\ntwo"}});
    // The newline inside the detail is escaped, so the one raw newline is the line's end.
    EXPECT_EQ(events.text(), "{\"detail\":\"one\\ntwo\",\"event\":\"error\"}\n");
}

TEST(Status, ManyThreadsGiveWholeLines) {
    test::EventCapture events;
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Letter and length both depend on the thread: 'a' repeated 100 times, 'b' 137 times,
            // 'c' 174 times. Either one therefore gives away the other.
            const std::string detail(100 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i)
                Status::emitObject({{"event", "error"}, {"detail", detail}});
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = events.lines();
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
    for (const auto& line : lines) {
        // The text {"detail":" is 11 characters long, so index 11 is the first letter of the
        // detail.
        const char c = line[11];
        const std::string detail(100 + (c - 'a') * 37, c);
        // The letter tells how long the line must be, so a line cut short or mixed with another
        // thread's fails to match.
        EXPECT_EQ(line, R"({"detail":")" + detail + R"(","event":"error"})");
    }
}

}  // namespace
}  // namespace tavlo
