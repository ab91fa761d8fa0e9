/*
 * Feeds made-up applications and windows to the source list and compares whole results, order
 * included. The first tests call the pure list building with process ids they choose. The fixture
 * tests go through emitSources, which takes its content from the simulated platform, and compare
 * the exact JSON text it puts out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "AudioSourceList.hpp"
#include "platform/sim/Sim.hpp"
#include "support/TestSupport.hpp"

namespace tavlo {
namespace {

using platform::RunningApplication;
using platform::Window;

RunningApplication app(std::string id, std::string name, std::int32_t pid) {
    return {std::move(id), std::move(name), pid};
}

Window window(const RunningApplication& owner, bool onScreen) {
    return {0, onScreen, owner};
}

// Turns the list into tuples, so that one EXPECT_EQ checks ids, names, audio flags and order
// together.
std::vector<std::tuple<std::string, std::string, bool>> flatten(
    const std::vector<AudioSource>& list) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& s : list) out.emplace_back(s.bundleID, s.name, s.hasAudio);
    return out;
}

// An id has to match as a whole apart from case: "org.videolan" is a mere prefix of a listed id
// and does not count.
TEST(AudioSourceList, TablesIgnoreCase) {
    EXPECT_TRUE(AudioSourceList::isLikelyAudio("US.ZOOM.XOS"));
    EXPECT_TRUE(AudioSourceList::isLikelyAudio("org.videolan.vlc"));
    EXPECT_FALSE(AudioSourceList::isLikelyAudio("org.videolan"));
    EXPECT_TRUE(AudioSourceList::isExcluded("Com.Apple.Finder"));
    EXPECT_FALSE(AudioSourceList::isExcluded("us.zoom.xos"));
}

// Twelve applications go in and seven come out: Finder, the two process ids passed in and the one
// without an identifier are dropped, and the two that share an id become one.
TEST(AudioSourceList, BuildsMergesFiltersAndSorts) {
    const auto player = app("org.example.player", "Player", 100);
    const auto hidden = app("org.example.hidden", "hidden app", 101);
    const auto zoom = app("US.Zoom.xos", "Zoom", 102);
    const auto dupA = app("org.example.dup", "Dup First", 103);
    // The merged entry keeps the first name, "Dup First", yet has audio although the only window
    // given for that id belongs to this second process.
    const auto dupB = app("org.example.dup", "Dup Second", 104);
    const auto caseA = app("org.example.Case", "case", 105);
    // Differs from caseA only by case in its id, and both stay: merging compares ids exactly,
    // while the exclusion table ignores case.
    const auto caseB = app("org.example.case", "Case", 106);
    const auto finder = app("COM.APPLE.FINDER", "Finder", 107);
    const auto self = app("org.example.self", "Self", 1000);
    const auto parent = app("org.example.parent", "Parent", 1001);
    const auto noId = app("", "No Identifier", 108);
    const auto noName = app("org.example.noname", "", 109);
    platform::ShareableContent content;
    content.applications = {player, hidden, zoom, dupA,   dupB, caseA,
                            caseB,  finder, self, parent, noId, noName};
    // An off-screen window does not count as audio, and a window without an owner must be
    // tolerated. Zoom has no window here, so its audio flag comes from the table of likely ids.
    content.windows = {window(player, true), window(hidden, false), window(dupB, true),
                       window(finder, true), window(self, true),    {0, true, std::nullopt}};
    const auto list = AudioSourceList::sourcesFrom(content, 1000, 1001);

    using T = std::tuple<std::string, std::string, bool>;
    // Names sort without regard to case: "hidden app" stands before "Player", which a plain byte
    // comparison would reverse. An empty name is replaced by the id and sorted as such.
    const std::vector<T> expected{
        T{"org.example.Case", "case", false},
        T{"org.example.case", "Case", false},
        T{"org.example.dup", "Dup First", true},
        T{"org.example.hidden", "hidden app", false},
        T{"org.example.noname", "org.example.noname", false},
        T{"org.example.player", "Player", true},
        T{"US.Zoom.xos", "Zoom", true},
    };
    EXPECT_EQ(flatten(list), expected);
}

TEST(AudioSourceList, HasAudioDoesNotInfluenceOrder) {
    platform::ShareableContent content;
    const auto b = app("b", "Beta", 2);
    content.applications = {app("a", "Alpha", 1), b};
    content.windows = {window(b, true)};
    const auto list = AudioSourceList::sourcesFrom(content, 0, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_FALSE(list[0].hasAudio);
}

// The simulated platform is state shared by the whole process, so it is reset on both sides of
// each test.
class AudioSourceEvents : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
    test::EventCapture events;
};

TEST_F(AudioSourceEvents, EmitsTheSortedList) {
    // The test's own process and its parent stand in the content under their real ids, and neither
    // may appear in the output.
    sim::scenario().content.content->applications = {app("org.videolan.vlc", "VLC", 5),
                                                     app("self", "Self", ::getpid()),
                                                     app("host", "Host", ::getppid())};
    test::runToEnd(AudioSourceList::emitSources());
    EXPECT_EQ(
        events.text(),
        R"({"event":"audiosources","sources":[{"bundleId":"org.videolan.vlc","hasAudio":true,"name":"VLC"}]})"
        "\n");
}

TEST_F(AudioSourceEvents, NoAccessOrFailedRequestGivesAnEmptyArray) {
    sim::scenario().screenPreflight = false;
    test::runToEnd(AudioSourceList::emitSources());
    // Without screen access the list must come out empty without asking for content or prompting
    // for permission. The counters are read before the reset below.
    EXPECT_EQ(sim::counters().contentRequests, 0);
    EXPECT_EQ(sim::counters().screenRequests, 0);
    sim::reset();
    sim::scenario().content = {std::nullopt, platform::Error{"pulse", 1, "Connection refused"}};
    test::runToEnd(AudioSourceList::emitSources());
    sim::scenario().content = {};  // neither content nor error
    test::runToEnd(AudioSourceList::emitSources());
    const std::string empty = "{\"event\":\"audiosources\",\"sources\":[]}\n";
    // The capture gathers the output of all three runs, so each must have written exactly one
    // line.
    EXPECT_EQ(events.text(), empty + empty + empty);
}

}  // namespace
}  // namespace tavlo
