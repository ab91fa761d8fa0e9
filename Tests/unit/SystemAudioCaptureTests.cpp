/*
 * Drives system audio capture through starting, stopping and priming against a simulated platform.
 * Operations are coroutines on the main executor, which the fixture polls by hand; answers the sim
 * is told to hold are released by name, so a test can choose the exact point at which a start, a
 * stop and a priming run meet. Outcomes are read from the event lines, the frames written, the
 * sim's counters and streams, and a snapshot of what the capture holds. After each handler the
 * fixture also checks that capture and priming streams are not held together.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "SystemAudioCapture.hpp"
#include "platform/sim/Sim.hpp"
#include "support/FrameCapture.hpp"
#include "support/TestSupport.hpp"
#include "support/Tones.hpp"

namespace tavlo {
namespace {

using platform::Error;
using sim::Answer;
using sim::SimCapture;
using State = SimCapture::State;
using Kind = platform::CaptureRequest::Kind;

// The tests below expect the first to be treated as a refusal, giving permission_denied on a start
// and "declined" on priming. The second passes its description on, and the third has none, so
// priming falls back to its domain and code.
const Error kDeclined{"SCStreamErrorDomain", -3801, "The user declined TCCs for application"};
const Error kFailed{"SCStreamErrorDomain", -3805, "Failed to start the stream"};
const Error kFailedSilently{"SCStreamErrorDomain", -3805, ""};

const platform::AudioFormat kStereoFloat{platform::SampleType::float32, 48000, 2, false};

// Puts keys in the sorted order of the encoder but escapes nothing, so the detail must not contain
// quotes, slashes or control characters.
std::string event(const std::string& name, const std::string& detail) {
    return R"({"detail":")" + detail + R"(","event":")" + name + R"("})";
}
// An empty detail stands for success; any text makes "ok" false.
std::string primeEvent(const std::string& detail) {
    return R"({"detail":")" + detail + R"(","event":"screenprime","ok":)" +
           (detail.empty() ? "true" : "false") + "}";
}
std::string fallbackEvent(const std::string& id) {
    return event("error",
                 "audio source " + id + " unavailable \xE2\x80\x94 capturing all system audio");
}
const std::string kScreenDenied = event("permission_denied", "screen_recording");

using Lines = std::vector<std::string>;

class SystemAudioCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh(); }
    void TearDown() override { finish(); }

    // Ends whatever runs, then begins a new case from scratch: sim, events, frames, capture.
    void fresh() {
        // Table tests call this once per row, so whatever the last row left held must be let go
        // before the sim is reset. On the first call there is no capture yet and finish() returns
        // at once.
        finish();
        sim::reset();
        events_.reset();  // before the next one points events at itself
        events_ = std::make_unique<test::EventCapture>();
        frames_ = std::make_unique<test::FrameCapture>();
        capture_ = std::make_unique<SystemAudioCapture>(frames_->writer());
    }

    // Lets every held completion go, so no task outlives the capture.
    void finish() {
        if (!capture_) return;
        // Letting one answer go can carry a task on to its next request, which may be held in
        // turn. So the executor runs dry before each release, and the loop ends when nothing is
        // held any more.
        do run();
        while (sim::releaseNext());
        capture_.reset();
    }

    // Runs the main executor one handler at a time until idle, checking after every handler
    // what must always hold, whatever interleaving a test drives.
    void run() {
        auto& context = mainContext();
        // An io_context that has run out of work counts as stopped and would run nothing further
        // until restarted.
        context.restart();
        // poll_one() does not block, so a task waiting for a held answer just leaves the executor
        // idle and control comes back to the test.
        while (context.poll_one() > 0) {
            const auto held = capture_->fields();
            EXPECT_FALSE(held.stream && held.primeStream) << "capture and priming streams held";
            EXPECT_EQ(held.stream, held.output);
        }
        context.restart();
    }

    void release(const std::string& name) {
        // ASSERT leaves this function and not the calling test, which goes on without the release.
        ASSERT_TRUE(sim::releaseNext(name)) << "nothing held as " << name;
        run();
    }

    // Launches an operation as a task of its own; the result is there once it has ended.
    std::shared_ptr<std::optional<bool>> launchStart(std::optional<std::string> id = {}) {
        // Shared with the completion handler, which may run after the test's own copy is gone. An
        // empty value means still running; true or false is what the start returned.
        auto result = std::make_shared<std::optional<bool>>();
        asio::co_spawn(mainContext(), capture_->start(std::move(id)),
                       [result](std::exception_ptr e, bool started) {
                           // Thrown from a handler, the exception comes out of poll_one() and so
                           // fails the test that is running.
                           if (e) std::rethrow_exception(e);
                           *result = started;
                       });
        return result;
    }
    // The task does not begin here but at the next run(), so two tasks launched in a row start in
    // that order.
    std::shared_ptr<bool> launch(asio::awaitable<void> task) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(mainContext(), std::move(task), [done](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            *done = true;
        });
        return done;
    }
    std::shared_ptr<bool> launchPrime() { return launch(capture_->prime()); }

    // Suits only a start that needs no held answer; otherwise it reports that the start did not
    // finish and returns false.
    bool start(std::optional<std::string> id = {}) {
        auto result = launchStart(std::move(id));
        run();
        EXPECT_TRUE(result->has_value()) << "start did not finish";
        return result->value_or(false);
    }
    void prime() {
        auto done = launchPrime();
        run();
        EXPECT_TRUE(*done) << "prime did not finish";
    }
    void stop() {
        auto done = launch(capture_->stop());
        run();
        EXPECT_TRUE(*done) << "stop did not finish";
    }

    // Covers the two in-progress flags as well as the streams, as a flag left set would block
    // later operations.
    void expectNothingHeld() {
        const auto held = capture_->fields();
        EXPECT_FALSE(held.stream);
        EXPECT_FALSE(held.output);
        EXPECT_FALSE(held.primeStream);
        EXPECT_FALSE(held.priming);
        EXPECT_FALSE(held.starting);
    }

    Lines events() const { return events_->lines(); }

    std::unique_ptr<test::EventCapture> events_;
    std::unique_ptr<test::FrameCapture> frames_;
    std::unique_ptr<SystemAudioCapture> capture_;
};

// --- start and stop ---

TEST_F(SystemAudioCaptureTest, StartCapturesAllOutputAndLaterStartsAskNobody) {
    // Two displays still have to give one stream over the whole output.
    sim::scenario().content.content->displays = {{7, "Main"}, {9, "Side"}};
    EXPECT_TRUE(start());

    const auto streams = sim::captures();
    ASSERT_EQ(streams.size(), 1u);
    const SimCapture& stream = *streams[0];
    EXPECT_EQ(stream.request().kind, Kind::output);
    EXPECT_FALSE(stream.request().application);
    EXPECT_EQ(stream.state(), State::running);
    EXPECT_TRUE(capture_->fields().stream);
    EXPECT_FALSE(capture_->fields().starting);

    const auto before = sim::counters();
    // With a capture stored, a start succeeds without looking at its argument: no access check, no
    // content request, no second stream and no fallback event for the application.
    EXPECT_TRUE(start("com.example.player"));
    const auto after = sim::counters();
    EXPECT_EQ(after.screenPreflights, before.screenPreflights);
    EXPECT_EQ(after.contentRequests, before.contentRequests);
    EXPECT_EQ(after.capturesMade, 1);
    EXPECT_EQ(events(), Lines{});
}

TEST_F(SystemAudioCaptureTest, ScreenRecordingAccessIsRequestedOnlyWhenMissing) {
    struct Case {
        bool preflight;
        bool requestGrants;
        bool started;
        int requests;
        Lines events;
    };
    // The request is made just once and only after a failed preflight; a refusal ends the start
    // with the permission event.
    const Case cases[] = {
        {true, false, true, 0, {}},
        {false, true, true, 1, {}},
        {false, false, false, 1, {kScreenDenied}},
    };
    for (const auto& c : cases) {
        fresh();
        sim::scenario().screenPreflight = c.preflight;
        sim::scenario().screenRequestGrants = c.requestGrants;
        EXPECT_EQ(start(), c.started) << c.preflight << c.requestGrants;
        EXPECT_EQ(sim::counters().screenRequests, c.requests);
        // Content is asked for only after access has been settled.
        EXPECT_EQ(sim::counters().contentRequests, c.started ? 1 : 0);
        EXPECT_EQ(events(), c.events);
        EXPECT_FALSE(capture_->fields().starting);
    }
}

TEST_F(SystemAudioCaptureTest, ContentFailuresEndTheStartWithOneEvent) {
    struct Case {
        platform::ShareableContentResult content;
        std::string event;
    };
    const Case cases[] = {
        {{std::nullopt, kDeclined}, kScreenDenied},
        {{std::nullopt, kFailed}, event("error", "system audio: Failed to start the stream")},
        {{std::nullopt, std::nullopt}, event("error", "system audio: no shareable content")},
        {{platform::ShareableContent{}, std::nullopt},
         event("error", "system audio: no display available")},
    };
    for (const auto& c : cases) {
        fresh();
        sim::scenario().content = c.content;
        // Names an application to show that these failures come before it is looked up: no
        // fallback event precedes the single line, even when the content lists no displays.
        EXPECT_FALSE(start("com.example.player"));
        EXPECT_EQ(events(), Lines{c.event});
        EXPECT_EQ(sim::counters().capturesMade, 0);
        expectNothingHeld();
    }
}

TEST_F(SystemAudioCaptureTest, ApplicationsResolveExactlyBeforeIgnoringCase) {
    // The two players differ only in case, with the inexact match for case one placed first. The
    // umlaut name is split because "b" and "e" are hex digits and would be read into the escape
    // before them.
    const std::vector<platform::RunningApplication> applications{
        {"com.Example.Player", "Upper", 11},
        {"com.example.player", "Exact", 12},
        {"org.\xC3\x9C"
         "ber.App",
         "Umlaut", 13},
    };
    struct Case {
        std::string id;
        std::int32_t capturedPid;  // 0: falls back to all system audio
    };
    // An exact match anywhere beats an earlier one that ignores case. Ignoring case reaches beyond
    // ASCII, as the umlaut row shows. An identifier that matches nothing, the empty one included,
    // still starts a capture, of all output.
    const Case cases[] = {
        {"com.example.player", 12},  // exact, though a case-insensitive match stands earlier
        {"com.Example.Player", 11},
        {"COM.EXAMPLE.PLAYER", 11},  // the first that matches ignoring case
        {"org.\xC3\xBC"
         "ber.app",
         13},
        {" com.example.player", 0},  // taken as passed in, not trimmed
        {"", 0},
        {"com.example.missing", 0},
    };
    for (const auto& c : cases) {
        fresh();
        sim::scenario().content.content->applications = applications;
        EXPECT_TRUE(start(c.id)) << c.id;
        const auto streams = sim::captures();
        ASSERT_EQ(streams.size(), 1u) << c.id;
        const auto& included = streams[0]->request().application;
        // The kind must agree with the application field, whichever way the lookup went.
        EXPECT_EQ(streams[0]->request().kind, included ? Kind::application : Kind::output);
        if (c.capturedPid != 0) {
            ASSERT_TRUE(included) << c.id;
            EXPECT_EQ(included->processID, c.capturedPid) << c.id;
            EXPECT_EQ(events(), Lines{}) << c.id;
        } else {
            EXPECT_FALSE(included) << c.id;
            EXPECT_EQ(events(), Lines{fallbackEvent(c.id)}) << c.id;
        }
    }
}

TEST_F(SystemAudioCaptureTest, AFailedApplicationStreamFallsBackWithOneEvent) {
    struct Case {
        Error appError;
        std::optional<Error> displayError;
        bool started;
        Lines events;
    };
    const std::string fallback = fallbackEvent("com.example.player");
    // Whatever stops the application's stream, a refusal included, gives just the fallback line.
    // Only a failure of the second stream, over all output, ends the start, and that one is
    // reported by its own cause. The last row shows the no-device code becoming "no display
    // available", with the error's own text left out.
    const Case cases[] = {
        {kDeclined, std::nullopt, true, {fallback}},
        {kFailed, std::nullopt, true, {fallback}},
        {kFailed, kDeclined, false, {fallback, kScreenDenied}},
        {kDeclined,
         kFailed,
         false,
         {fallback, event("error", "system audio: Failed to start the stream")}},
        {kFailed,
         Error{platform::kCaptureErrorDomain, platform::kNoDevice, "no sink"},
         false,
         {fallback, event("error", "system audio: no display available")}},
    };
    for (const auto& c : cases) {
        fresh();
        sim::scenario().content.content->applications = {{"com.example.player", "Player", 5}};
        // Copies the row, because the sim keeps this function until the next reset, when the loop
        // has already moved on.
        sim::scenario().streamStartError = [c](const platform::CaptureRequest& request) {
            return request.application ? std::optional(c.appError) : c.displayError;
        };
        EXPECT_EQ(start("com.example.player"), c.started);
        EXPECT_EQ(events(), c.events);
        const auto streams = sim::captures();
        // The sim lists failed streams too, so both attempts can be examined in the order they
        // were made.
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0]->request().kind, Kind::application);
        EXPECT_EQ(streams[0]->state(), State::failed);
        EXPECT_EQ(streams[1]->request().kind, Kind::output);
        EXPECT_EQ(streams[1]->state(), c.started ? State::running : State::failed);
        EXPECT_EQ(capture_->fields().stream, c.started);
        EXPECT_FALSE(capture_->fields().starting);
    }
}

TEST_F(SystemAudioCaptureTest, StopWithNothingStoredIsSilent) {
    // Stopping is allowed at any time and leaves no trace when there is nothing to stop.
    stop();
    EXPECT_EQ(events(), Lines{});
    EXPECT_EQ(sim::counters().capturesMade, 0);
    expectNothingHeld();
}

TEST_F(SystemAudioCaptureTest, StopEndsTheStreamAtOnce) {
    ASSERT_TRUE(start());
    stop();
    EXPECT_EQ(sim::captures()[0]->state(), State::stopped);
    EXPECT_EQ(events(), Lines{});
    expectNothingHeld();
}

TEST_F(SystemAudioCaptureTest, AStreamThatStopsByItselfStaysStoredUntilStop) {
    ASSERT_TRUE(start());
    // The stream ends without anyone having asked for it. That is reported once, but the stream
    // stays stored, so only stop() clears the way for a new one.
    sim::captures()[0]->end({"", 0, "the server went away"});
    EXPECT_EQ(events(), Lines{event("error", "system audio stream stopped: the server went away")});

    // Capture still counts as running: nothing new is made.
    EXPECT_TRUE(start());
    EXPECT_EQ(sim::counters().capturesMade, 1);
    EXPECT_EQ(events().size(), 1u);

    stop();
    expectNothingHeld();
    EXPECT_TRUE(start());
    ASSERT_EQ(sim::counters().capturesMade, 2);
    EXPECT_EQ(sim::captures()[1]->state(), State::running);
    EXPECT_EQ(events().size(), 1u);
}

// --- priming ---

TEST_F(SystemAudioCaptureTest, PrimingStartsAndStopsAPrimingStream) {
    sim::scenario().content.content->displays = {{4, "Main"}, {6, "Side"}};
    prime();
    EXPECT_EQ(events(), Lines{primeEvent("")});
    const auto streams = sim::captures();
    // Priming opens a stream over all output just to bring it up, then stops it and keeps nothing.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]->request().kind, Kind::output);
    EXPECT_EQ(streams[0]->state(), State::stopped);
    // Priming checks for access but does not ask for it, so it puts no prompt in front of the
    // user.
    EXPECT_EQ(sim::counters().screenRequests, 0);
    expectNothingHeld();
}

TEST_F(SystemAudioCaptureTest, PrimingStepsAsideForAStoredCapture) {
    ASSERT_TRUE(start());
    const auto before = sim::counters();
    prime();
    // A running capture counts as success, so priming reports ok without touching the platform.
    EXPECT_EQ(events(), Lines{primeEvent("")});
    EXPECT_EQ(sim::counters().contentRequests, before.contentRequests);
    EXPECT_EQ(sim::counters().capturesMade, 1);
}

TEST_F(SystemAudioCaptureTest, PrimingFailuresBecomeItsDetail) {
    struct Case {
        // Runs after fresh(), which would otherwise wipe the change to the scenario.
        std::function<void(sim::Scenario&)> set;
        std::string detail;
    };
    // The detail is chosen in order: a refusal becomes "declined", then the description is used if
    // there is one, then the domain and code, as in "Registry 7". The same wording applies whether
    // the content request or the stream's start failed.
    const Case cases[] = {
        {[](auto& s) { s.screenPreflight = false; }, "no-access"},
        {[](auto& s) { s.content.content->displays.clear(); }, "no display available"},
        {[](auto& s) {
             s.content = {std::nullopt, kDeclined};
         },
         "declined"},
        {[](auto& s) {
             s.content = {std::nullopt, kFailed};
         },
         "Failed to start the stream"},
        {[](auto& s) {
             s.content = {std::nullopt, kFailedSilently};
         },
         "SCStreamErrorDomain -3805"},
        {[](auto& s) {
             s.content = {std::nullopt, std::nullopt};
         },
         "no shareable content"},
        {[](auto& s) { s.streamStartError = [](auto&) { return kDeclined; }; }, "declined"},
        {[](auto& s) { s.streamStartError = [](auto&) { return kFailed; }; },
         "Failed to start the stream"},
        {[](auto& s) { s.streamStartError = [](auto&) { return kFailedSilently; }; },
         "SCStreamErrorDomain -3805"},
        {[](auto& s) {
             s.streamStartError = [](auto&) { return Error{"Registry", 7, ""}; };
         },
         "Registry 7"},
    };
    for (const auto& c : cases) {
        fresh();
        c.set(sim::scenario());
        prime();
        EXPECT_EQ(events(), Lines{primeEvent(c.detail)});
        EXPECT_EQ(sim::counters().screenRequests, 0);
        expectNothingHeld();
    }
}

TEST_F(SystemAudioCaptureTest, WithoutAccessPrimingAsksNobody) {
    sim::scenario().screenPreflight = false;
    prime();
    // The access check comes first, so a missing permission costs no request.
    EXPECT_EQ(sim::counters().contentRequests, 0);
    EXPECT_EQ(sim::counters().capturesMade, 0);
}

TEST_F(SystemAudioCaptureTest, ASecondPrimingDuringARunGivesOneEvent) {
    // Holds the first run in the middle of its work, which is what lets the second find it in
    // progress.
    sim::scenario().contentAnswer = Answer::held;
    auto first = launchPrime();
    auto second = launchPrime();
    run();
    EXPECT_FALSE(*first);
    // The second call returns at once, without waiting for the first and without an event of its
    // own.
    EXPECT_TRUE(*second);
    EXPECT_TRUE(capture_->fields().priming);
    release("content");
    EXPECT_TRUE(*first);
    EXPECT_EQ(events(), Lines{primeEvent("")});
    EXPECT_EQ(sim::counters().contentRequests, 1);

    // Nothing of a run survives it.
    auto third = launchPrime();
    run();
    // Answers are still held, so the third run needs its own release; that there is one to release
    // shows it did ask again.
    release("content");
    EXPECT_TRUE(*third);
    EXPECT_EQ(events(), (Lines{primeEvent(""), primeEvent("")}));
}

TEST_F(SystemAudioCaptureTest, AStartWhilePrimingWaitsForContentMakesPrimingStepAside) {
    struct Case {
        const char* name;
        std::optional<Error> primeContentError;
        bool startStillWaiting;  // else it has finished before priming hears back
    };
    const Case cases[] = {
        {"start done", std::nullopt, false},
        {"start done, priming's request declined", kDeclined, false},
        {"start waiting", std::nullopt, true},
        {"start waiting, priming's request failed", kFailed, true},
    };
    for (const auto& c : cases) {
        fresh();
        auto& s = sim::scenario();
        const auto content = s.content;
        // The error is in place while priming asks and is taken back before the start asks, so it
        // is meant for priming's request alone.
        if (c.primeContentError) s.content = {std::nullopt, c.primeContentError};
        s.contentAnswer = Answer::held;
        auto primed = launchPrime();
        run();
        s.content = content;
        // Affects requests made from here on; priming's stays held, and the start can overtake it.
        if (!c.startStillWaiting) s.contentAnswer = Answer::immediately;
        auto started = launchStart();
        run();
        EXPECT_EQ(started->has_value(), !c.startStillWaiting) << c.name;

        // Two requests may be held under this name, and the sim lets the older go first.
        release("content");  // priming's, the older
        EXPECT_TRUE(*primed) << c.name;
        // A start that is finished or under way turns priming's outcome into ok, even where its
        // own content request failed.
        EXPECT_EQ(events(), Lines{primeEvent("")}) << c.name;
        if (c.startStillWaiting) release("content");
        // The waiting start is not disturbed by priming having stepped aside.
        EXPECT_EQ(*started, std::optional(true)) << c.name;
        EXPECT_EQ(sim::counters().capturesMade, 1) << c.name;  // the capture's alone
        EXPECT_EQ(events().size(), 1u) << c.name;
    }
}

TEST(SystemAudioStreamOutput, ALossIsReportedInWholeMilliseconds) {
    test::EventCapture events;
    auto pipeline =
        std::make_shared<PCMPipeline>(FrameWriter::Channel::system, FrameWriter::shared());
    SystemAudioStreamOutput output(pipeline);
    // The length is in seconds and is rounded to the nearest millisecond: 1234.6 becomes 1235, and
    // 0.4 becomes 0 yet is still reported.
    output.lost(1.2346);
    output.lost(0.0004);
    EXPECT_EQ(events.text(), R"({"detail":"system audio: 1235 ms of audio lost","event":"error"})"
                             "\n"
                             R"({"detail":"system audio: 0 ms of audio lost","event":"error"})"
                             "\n");
    EXPECT_EQ(lostAudio("microphone", 2.0), "microphone: 2000 ms of audio lost");
}

TEST_F(SystemAudioCaptureTest, StopPrimingStopsAStartingPrimingStream) {
    // Leaves priming suspended between making its stream and hearing that it started, the moment
    // at which there is something to stop.
    sim::scenario().streamStart = Answer::held;
    auto primed = launchPrime();
    run();
    ASSERT_EQ(sim::captures().size(), 1u);
    auto stopped = launch(capture_->stopPriming());
    run();
    // Stopping does not wait for the held start, which would otherwise leave both stuck here.
    EXPECT_TRUE(*stopped);
    EXPECT_FALSE(capture_->fields().primeStream);
    EXPECT_EQ(sim::captures()[0]->state(), State::stopped);
    auto again = launch(capture_->stopPriming());  // nothing left: nothing to do
    run();
    EXPECT_TRUE(*again);
}

TEST_F(SystemAudioCaptureTest, AStartTakesOverAStartingPrimingStream) {
    auto& s = sim::scenario();
    // Held for priming's stream alone: the answer is switched to immediate before the capture
    // makes its own, so the newer stream overtakes the older.
    s.streamStart = Answer::held;
    auto primed = launchPrime();
    run();
    ASSERT_EQ(sim::captures().size(), 1u);
    const auto primingStream = sim::captures()[0];
    EXPECT_EQ(primingStream->state(), State::starting);
    EXPECT_TRUE(capture_->fields().primeStream);

    s.streamStart = Answer::immediately;
    // The checks in run() apply throughout, so the priming stream has to be let go before the
    // capture's own is stored.
    EXPECT_TRUE(start());
    // Stopped at once: its start ends with a failure that priming does not report.
    EXPECT_EQ(primingStream->state(), State::stopped);
    ASSERT_EQ(sim::captures().size(), 2u);
    EXPECT_EQ(sim::captures()[1]->state(), State::running);
    run();
    EXPECT_TRUE(*primed);
    EXPECT_EQ(events(), Lines{primeEvent("")});
    EXPECT_TRUE(capture_->fields().stream);
    EXPECT_FALSE(capture_->fields().primeStream);
    // The priming start's own answer, late, changes nothing.
    release("streamStart");
    EXPECT_EQ(primingStream->state(), State::stopped);
    EXPECT_EQ(events(), Lines{primeEvent("")});
}

// Priming was stopped by the start and must not report the refusal that its stream meets
// afterwards, whether or not the start itself succeeds.
TEST_F(SystemAudioCaptureTest, APrimingStartFailureAfterATakeOverCountsOnlyWithoutACapture) {
    struct Case {
        bool captureStarts;
        Lines events;
    };
    const Case cases[] = {
        {true, {primeEvent("")}},
        // Priming, stopped by the start before it failed, has nothing to report.
        {false, {primeEvent(""), event("error", "system audio: no display available")}},
    };
    for (const auto& c : cases) {
        fresh();
        auto& s = sim::scenario();
        s.streamStart = Answer::held;
        // Applies to priming's stream; it is cleared below so that the capture's stream can start.
        s.streamStartError = [](auto&) { return kDeclined; };
        auto primed = launchPrime();
        run();

        s.streamStart = Answer::immediately;
        s.streamStartError = nullptr;
        // Makes the start fail after it has already taken over from priming.
        if (!c.captureStarts) s.content.content->displays.clear();
        EXPECT_EQ(start(), c.captureStarts);
        EXPECT_FALSE(capture_->fields().primeStream);  // taken over and not given back
        run();
        while (sim::releaseNext()) run();
        // By now each held answer has been let go, so priming has also been through its own late
        // failure.
        EXPECT_TRUE(*primed);
        EXPECT_EQ(events(), c.events) << c.captureStarts;
        EXPECT_EQ(capture_->fields().stream, c.captureStarts);
    }
}

// --- audio ---

// The capture stream's audio as it arrives, one 100 ms buffer of a 1 kHz tone at a time, each
// heard 100 ms after the one before.
void deliverTone(SimCapture& stream, int buffers, double heardFrom = 1000) {
    for (int i = 0; i < buffers; ++i) {
        const auto at = static_cast<std::uint64_t>(i) * 4800;
        stream.deliver(sim::makeSine(kStereoFloat, 4800, 1000, 0.5, at), heardFrom + i * 0.1);
    }
}

TEST_F(SystemAudioCaptureTest, AudioBuffersBecomeSystemFrames) {
    ASSERT_TRUE(start());
    deliverTone(*sim::captures()[0], 10);

    const auto frames = frames_->frames();
    // Each buffer leaves as one frame, including the first, from which the resampler holds some
    // audio back.
    EXPECT_EQ(frames.size(), 10u);
    std::vector<std::int16_t> samples;
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.channel, 2);
        samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    }
    // A second at 48 kHz becomes a second at 16 kHz, less what the resamplers still hold.
    EXPECT_GT(samples.size(), 15000u);
    // Ten buffers of 4800 frames are 48000 in and at most 16000 out; the bound above allows 1000
    // of those to be still held.
    EXPECT_LE(samples.size(), 16000u);
    EXPECT_NEAR(test::tones::dominantFrequency(samples, 16000), 1000, 5);
    EXPECT_EQ(events(), Lines{});
}

TEST_F(SystemAudioCaptureTest, EachCaptureStreamStartsAFreshConversion) {
    ASSERT_TRUE(start());
    deliverTone(*sim::captures()[0], 2);
    EXPECT_EQ(sim::counters().converterBuilds, 1);
    stop();
    ASSERT_TRUE(start());
    // The stopped stream stays in the sim's list, so the new one is at index 1. Its audio is heard
    // from 1000.2, right where the first two buffers of 0.1 s ended, so a gap in time cannot be
    // the reason for the second build.
    deliverTone(*sim::captures()[1], 2, 1000.2);
    // Same format as before, yet nothing of the old stream's conversion carries over.
    EXPECT_EQ(sim::counters().converterBuilds, 2);
    EXPECT_EQ(frames_->frames().size(), 4u);
}

TEST_F(SystemAudioCaptureTest, APrimingStreamTakesNoAudioAndReportsNoStop) {
    sim::scenario().streamStart = Answer::held;
    auto primed = launchPrime();
    run();
    const auto primingStream = sim::captures()[0];
    // Started, but priming has not heard of it yet: the stream runs and delivers.
    ASSERT_TRUE(sim::releaseNext("streamStart"));
    ASSERT_EQ(primingStream->state(), State::running);
    // Audio, a loss and an unexpected end would each leave a mark on a capture stream: a frame, a
    // line about lost audio, a line about the stop. Here the one line is priming's own success.
    primingStream->deliver(sim::makeSine(kStereoFloat, 480, 1000));
    primingStream->lose(1);
    primingStream->end(kFailed);
    run();
    EXPECT_TRUE(*primed);
    EXPECT_EQ(events(), Lines{primeEvent("")});
    EXPECT_EQ(frames_->frames().size(), 0u);
    // The audio was dropped before the pipeline saw it, as not even a converter was asked for.
    EXPECT_EQ(sim::counters().converterBuilds, 0);
}

}  // namespace
}  // namespace tavlo
