/*
 * Checks the listing of shareable content against a sound server private to each test: sinks come
 * back as displays, clients as applications and playback streams as windows. A test starts the
 * server, changes its state through pactl, a spawned player or a client of its own, then compares
 * a listing with what the server or client knows. A listing is a snapshot, so a change that takes
 * time to show is polled with a new listing on each try.
 */
#include <unistd.h>

#include <algorithm>

#include "ScreenLive.hpp"

namespace tavlo::test::live {
namespace {

using platform::RunningApplication;
using platform::ShareableContent;
using platform::Window;

// The pointer leads into content, so it is good only until that listing is destroyed or assigned
// anew; look the window up again after each listing.
const Window* windowWithID(const ShareableContent& content, std::uint32_t id) {
    for (const auto& window : content.windows) {
        if (window.windowID == id) return &window;
    }
    return nullptr;
}

const RunningApplication* applicationWithID(const ShareableContent& content,
                                            const std::string& bundleIdentifier) {
    for (const auto& application : content.applications) {
        if (application.bundleIdentifier == bundleIdentifier) return &application;
    }
    return nullptr;
}

TEST(ScreenContent, DisplaysAreTheSinksWithTheDefaultFirst) {
    PrivateServer server;
    // Two rounds with different defaults show that the first place follows the default and is no
    // fixed order.
    for (const std::string defaultSink : {"fixture_out", "mic_b_feed"}) {
        SCOPED_TRACE(defaultSink);
        server.pactl("set-default-sink " + defaultSink);
        // PipeWire shows a new default to a client already connected a few milliseconds after
        // pactl returns, PulseAudio at once.
        platform::ShareableContentResult result;
        // Expected, not asserted: after a timeout the checks below still run on the last listing
        // and say what was wrong with it.
        EXPECT_TRUE(eventually([&] {
            result = content();
            return result.content && !result.content->displays.empty() &&
                   result.content->displays.front().name == defaultSink;
        }));
        ASSERT_TRUE(result.content) << (result.error ? result.error->description : "");
        const auto& displays = result.content->displays;
        // Exactly three displays, with three distinct names found among them below, leave no room
        // for an extra entry.
        ASSERT_EQ(displays.size(), 3u);
        EXPECT_EQ(displays.front().name, defaultSink);
        for (const std::string sink : {"fixture_out", "mic_a_feed", "mic_b_feed"}) {
            const auto display = displayNamed(*result.content, sink);
            ASSERT_TRUE(display) << sink;
            EXPECT_EQ(display->displayID, server.indexOf("sinks", sink)) << sink;
        }
    }
}

TEST(ScreenContent, ClientsAreApplicationsWithTheirIdentity) {
    PrivateServer server;
    const pid_t player = server.play("Player A", "app.a", 1000);
    // Without application.id the identifier falls back to the binary's name.
    server.spawn("exec pacat --raw --client-name=" + shellQuote("Nameless Player") + " </dev/zero");
    // The spawned pacat connects in its own time; a listing that fails meanwhile counts as not
    // yet.
    ASSERT_TRUE(eventually([] {
        const auto result = content();
        if (!result.content) return false;
        return std::any_of(result.content->applications.begin(), result.content->applications.end(),
                           [](const auto& a) { return a.applicationName == "Nameless Player"; });
    }));

    const auto result = content();
    ASSERT_TRUE(result.content);
    const auto* a = applicationWithID(*result.content, "app.a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->applicationName, "Player A");
    EXPECT_EQ(a->processID, player);

    const auto nameless =
        std::find_if(result.content->applications.begin(), result.content->applications.end(),
                     [](const auto& a) { return a.applicationName == "Nameless Player"; });
    ASSERT_NE(nameless, result.content->applications.end());
    EXPECT_EQ(nameless->bundleIdentifier, "pacat");
    // The test keeps no pid for the spawned pacat, so it can only ask for a positive one.
    EXPECT_GT(nameless->processID, 0);
}

TEST(ScreenContent, PlaybackStreamsAreWindowsOnScreenWhilePlaying) {
    PrivateServer server;
    OwnClient client("test.corking");
    ASSERT_TRUE(client.connected());
    // The order of creation matters: cork() below names the streams by position, 0 for playing and
    // 1 for corked.
    const std::uint32_t playing = client.addStream(false);
    const std::uint32_t corked = client.addStream(true);

    auto result = content();
    ASSERT_TRUE(result.content);
    for (const auto& [id, onScreen] : {std::pair{playing, true}, std::pair{corked, false}}) {
        const Window* window = windowWithID(*result.content, id);
        ASSERT_NE(window, nullptr) << id;
        EXPECT_EQ(window->isOnScreen, onScreen) << id;
        ASSERT_TRUE(window->owningApplication) << id;
        EXPECT_EQ(window->owningApplication->bundleIdentifier, "test.corking");
        // The client lives in the test process, so its streams carry the test's own pid.
        EXPECT_EQ(window->owningApplication->processID, ::getpid());
    }
    const auto onScreenOnly = content(true);
    ASSERT_TRUE(onScreenOnly.content);
    EXPECT_NE(windowWithID(*onScreenOnly.content, playing), nullptr);
    EXPECT_EQ(windowWithID(*onScreenOnly.content, corked), nullptr);

    // Pausing and resuming shows in the next listing.
    client.cork(0, true);
    client.cork(1, false);
    ASSERT_TRUE(eventually([&] {
        result = content();
        // Both pointers come from the listing just assigned, and both states must hold in that
        // same listing.
        const Window* a = result.content ? windowWithID(*result.content, playing) : nullptr;
        const Window* b = result.content ? windowWithID(*result.content, corked) : nullptr;
        return a && b && !a->isOnScreen && b->isOnScreen;
    }));
}

TEST(ScreenContent, WithoutAServerTheListingFails) {
    PrivateServer server;
    // A listing that works first ties the later failure to the stopped server.
    ASSERT_TRUE(content().content);
    server.stop();
    platform::ShareableContentResult result;
    // The first listing may still be under way when the server dies; it fails too.
    ASSERT_TRUE(eventually([&] {
        result = content();
        return result.error.has_value();
    }));
    EXPECT_FALSE(result.content);
    EXPECT_EQ(result.error->domain, "pulse");
    EXPECT_FALSE(result.error->description.empty());
}

}  // namespace
}  // namespace tavlo::test::live
