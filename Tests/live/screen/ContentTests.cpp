#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ScreenLive.hpp"

namespace tavlo::test::live {
namespace {

using platform::RunningApplication;
using platform::ShareableContent;
using platform::Window;

// A client of our own that plays silence on two streams, one of them corked: only a client can
// cork its own stream.
class CorkingClient {
  public:
    explicit CorkingClient(const std::string& applicationID) {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, applicationID.c_str());
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_),
                                                "Corking Client", properties);
        pa_proplist_free(properties);
        pa_context_set_state_callback(context_, &CorkingClient::signal, loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
    }
    ~CorkingClient() {
        pa_threaded_mainloop_lock(loop_);
        for (pa_stream* stream : streams_) {
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    bool connected() {
        pa_threaded_mainloop_lock(loop_);
        const bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop_);
        return ready;
    }

    // A playback stream on the default sink; its server index.
    std::uint32_t addStream(bool corked) {
        pa_threaded_mainloop_lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
        pa_stream* stream = pa_stream_new(context_, "silence", &spec, nullptr);
        pa_stream_set_write_callback(stream, &CorkingClient::writeSilence, nullptr);
        pa_stream_set_state_callback(stream, &CorkingClient::signalStream, loop_);
        const auto flags = corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
        pa_stream_connect_playback(stream, nullptr, nullptr, flags, nullptr, nullptr);
        while (pa_stream_get_state(stream) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(loop_);
        const std::uint32_t index = pa_stream_get_index(stream);
        streams_.push_back(stream);
        pa_threaded_mainloop_unlock(loop_);
        return index;
    }

    void cork(std::size_t which, bool corked) {
        pa_threaded_mainloop_lock(loop_);
        pa_operation* operation =
            pa_stream_cork(streams_.at(which), corked ? 1 : 0, nullptr, nullptr);
        if (operation) pa_operation_unref(operation);
        pa_threaded_mainloop_unlock(loop_);
    }

  private:
    static void signal(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void signalStream(pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void writeSilence(pa_stream* stream, std::size_t bytes, void*) {
        void* data = nullptr;
        if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
        std::memset(data, 0, bytes);
        pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_;
    std::vector<pa_stream*> streams_;
};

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
    for (const std::string defaultSink : {"fixture_out", "mic_b_feed"}) {
        SCOPED_TRACE(defaultSink);
        server.pactl("set-default-sink " + defaultSink);
        const auto result = content();
        ASSERT_TRUE(result.content) << (result.error ? result.error->description : "");
        const auto& displays = result.content->displays;
        ASSERT_EQ(displays.size(), 3u);
        EXPECT_EQ(displays.front().name, defaultSink);
        for (const std::string sink : {"fixture_out", "mic_a_feed", "mic_b_feed"}) {
            const auto display = displayNamed(*result.content, sink);
            ASSERT_TRUE(display) << sink;
            EXPECT_EQ(display->displayID, server.sinkIndex(sink)) << sink;
        }
    }
}

TEST(ScreenContent, ClientsAreApplicationsWithTheirIdentity) {
    PrivateServer server;
    const pid_t player = server.play("Player A", "app.a", 1000);
    // Without application.id the identifier falls back to the binary's name.
    shell("pacat --raw --client-name=" + shellQuoted("Nameless Player") +
          " </dev/zero >/dev/null 2>&1 & echo $! >>" + shellQuoted(server.dir() + "/pids"));
    ASSERT_TRUE(waitUntil([] {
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
    EXPECT_GT(nameless->processID, 0);
}

TEST(ScreenContent, PlaybackStreamsAreWindowsOnScreenWhilePlaying) {
    PrivateServer server;
    CorkingClient client("test.corking");
    ASSERT_TRUE(client.connected());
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
        EXPECT_EQ(window->owningApplication->processID, ::getpid());
    }
    const auto onScreenOnly = content(true);
    ASSERT_TRUE(onScreenOnly.content);
    EXPECT_NE(windowWithID(*onScreenOnly.content, playing), nullptr);
    EXPECT_EQ(windowWithID(*onScreenOnly.content, corked), nullptr);

    // Pausing and resuming shows in the next listing.
    client.cork(0, true);
    client.cork(1, false);
    ASSERT_TRUE(waitUntil([&] {
        result = content();
        const Window* a = result.content ? windowWithID(*result.content, playing) : nullptr;
        const Window* b = result.content ? windowWithID(*result.content, corked) : nullptr;
        return a && b && !a->isOnScreen && b->isOnScreen;
    }));
}

TEST(ScreenContent, WithoutAServerTheListingFails) {
    PrivateServer server;
    ASSERT_TRUE(content().content);
    server.stop();
    platform::ShareableContentResult result;
    // The first listing may still be under way when the server dies; it fails too.
    ASSERT_TRUE(waitUntil([&] {
        result = content();
        return result.error.has_value();
    }));
    EXPECT_FALSE(result.content);
    EXPECT_EQ(result.error->domain, "pulse");
    EXPECT_FALSE(result.error->description.empty());
}

}  // namespace
}  // namespace tavlo::test::live
