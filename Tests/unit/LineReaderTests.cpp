/*
 * Checks that the lines coming out do not depend on how the input was cut into pieces, and that an
 * overlong line is shortened and flagged. A helper feeds the pieces to a fresh splitter, asks it
 * for the unfinished rest, and collects text and flag as pairs to compare. A table then checks the
 * error detail built from a line's first word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LineReader.hpp"

namespace tavlo {
namespace {

using Lines = std::vector<std::pair<std::string, bool>>;

// The cuts are ascending offsets into the input: {3, 5} feeds bytes 0-2, then 3-4, then the rest.
// With no cuts the whole input goes in at once.
Lines split(std::string_view input, const std::vector<std::size_t>& cuts) {
    LineSplitter splitter;
    Lines out;
    const auto emit = [&](InputLine line) { out.emplace_back(std::move(line.text), line.tooLong); };
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        splitter.feed(input.substr(at, cut - at), emit);
        at = cut;
    }
    splitter.feed(input.substr(at), emit);
    if (auto rest = splitter.finish()) emit(std::move(*rest));
    return out;
}

TEST(LineSplitter, AnySplitGivesTheSameLines) {
    const std::size_t limit = LineSplitter::kMaxLineBytes;
    // Five bytes over the limit, so the last five are dropped and the flag is set; the 'z' line of
    // exactly the limit passes unflagged.
    const std::string longLine = "start" + std::string(limit, 'y');
    const std::string input =
        "one\n\n" + std::string(limit, 'z') + "\n" + longLine + "\ntwo\n" + longLine;
    const Lines expected{{"one", false},
                         {"", false},
                         {std::string(limit, 'z'), false},
                         {longLine.substr(0, limit), true},
                         {"two", false},
                         {longLine.substr(0, limit), true}};
    EXPECT_EQ(split(input, {}), expected);
    for (std::size_t step : {1u, 7u, 4096u, 65535u, 65536u, 65537u}) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = step; at < input.size(); at += step) cuts.push_back(at);
        EXPECT_EQ(split(input, cuts), expected) << "pieces of " << step;
    }
}

TEST(LineSplitter, EndOfInputKeepsAnUnfinishedLineOnly) {
    EXPECT_EQ(split("a\n", {}), (Lines{{"a", false}}));
    EXPECT_EQ(split("a\nb", {}), (Lines{{"a", false}, {"b", false}}));
    EXPECT_EQ(split("", {}), Lines{});
}

TEST(TooLongDetail, Table) {
    struct Case {
        std::string line;
        std::string detail;
    };
    std::string sharps;  // "ẞ" (3 bytes) lower-cases to "ß" (2 bytes)
    for (int i = 0; i < 200; ++i) sharps += "\xE1\xBA\x9E";
    // 200 letters of 3 bytes shrink to 400 bytes in lower case, and 256 of them are expected, so
    // the cut is measured after lower-casing.
    std::string cutSharps;
    for (int i = 0; i < 128; ++i) cutSharps += "\xC3\x9F";
    const Case cases[] = {
        {"  Devices now", "unknown command: devices"},
        {"   ", "unknown command: "},
        {std::string(300, 'Q'), "unknown command: " + std::string(kWordBytes, 'q')},
        {sharps + " x", "unknown command: " + cutSharps},
    };
    for (const auto& c : cases) EXPECT_EQ(tooLongDetail(c.line), c.detail) << c.line;
}

}  // namespace
}  // namespace tavlo
