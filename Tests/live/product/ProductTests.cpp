// The product executable against a private PulseAudio: what a host sees on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "live/LiveServer.hpp"
#include "live/OwnClient.hpp"
#include "protocol/ChildProcess.hpp"
#include "support/Tones.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Frame;

// Tests compare events as whole lines, so the order of the JSON keys is part of what they check.
// This one comes by itself right after launch, before any command, so it is events[0] and is
// included in every count given to waitForEvents: one command with one answer means waiting for
// two.
const std::string kReady = R"({"detail":"idle","event":"ready"})";
const std::string kBoth = R"({"detail":"capturing mic=true system=true","event":"ready"})";
const std::string kStopped = R"({"detail":"stopped","event":"ready"})";

// The product, started as a host starts it, in this test's environment.
std::unique_ptr<ChildProcess> launch() {
    // If execl succeeds it never returns, so _exit runs only when the program could not be
    // started. _exit rather than exit keeps the child from running the test program's exit
    // handlers and flushing its buffers a second time.
    return std::make_unique<ChildProcess>([] {
        ::execl(TAVLO_PROGRAM, TAVLO_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    });
}

// One channel's audio joined in order of arrival, 16000 samples a second. first and last are
// arrival times, not positions in the audio; in an empty Channel they are equal, so rate() gives
// 0.
struct Channel {
    std::vector<std::int16_t> samples;
    std::chrono::steady_clock::time_point first, last;
    std::size_t lastFrameSamples = 0;

    // Samples per second of wall time between the first and the last frame.
    double rate() const {
        // The time from first to last arrival covers one interval fewer than there are frames, so
        // the last frame's samples are left out. Four frames of 1600 samples, 0.1 s apart: (6400 -
        // 1600) / 0.3 = 16000, where counting all four would give 21333. A single frame spans no
        // time and yields 0.
        const double seconds = std::chrono::duration<double>(last - first).count();
        return seconds > 0 ? (samples.size() - lastFrameSamples) / seconds : 0;
    }
    // The part after skip seconds, where converters and servers have settled.
    std::span<const std::int16_t> after(double skip) const {
        // A skip of 0.5 drops 8000 samples; one beyond the end gives an empty span. skip must not
        // be negative, since it is converted to an unsigned count. The span points into samples,
        // so the Channel has to outlive it.
        const auto from = std::min(samples.size(), static_cast<std::size_t>(skip * 16000));
        return {samples.data() + from, samples.size() - from};
    }
};

// Each channel's frames, those that arrived from `since` on.
std::map<int, Channel> demultiplex(const std::vector<Frame>& frames,
                                   std::chrono::steady_clock::time_point since = {}) {
    std::map<int, Channel> channels;
    for (const auto& frame : frames) {
        if (frame.arrived < since) continue;
        // An entry is created only when a frame of that channel is kept. A channel that sent
        // nothing is absent from the map, and at() on it throws.
        auto& c = channels[frame.channel];
        // This has to run before the insert below: empty samples are what marks the first frame.
        if (c.samples.empty()) c.first = frame.arrived;
        c.last = frame.arrived;
        c.lastFrameSamples = frame.samples.size();
        c.samples.insert(c.samples.end(), frame.samples.begin(), frame.samples.end());
    }
    return channels;
}

// Waits until both channels carry at least seconds of audio.
void record(ChildProcess& child, double seconds) {
    // The limit grows with the request: 3 seconds of audio may take 13 seconds to arrive.
    ASSERT_TRUE(test::eventually(
        [&] {
            // The count runs from the launch of the child, not from this call. record(1.5)
            // followed later by record(4) therefore waits for about 2.5 seconds more, not 4.
            const auto channels = demultiplex(child.frames());
            // The count() checks come first because at() throws while a channel has no frame yet.
            return channels.count(1) && channels.count(2) &&
                   channels.at(1).samples.size() >= seconds * 16000 &&
                   channels.at(2).samples.size() >= seconds * 16000;
        },
        std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 10000)));
}

// Adds nothing to LiveServer, which provides server(); it only gives these tests a suite name.
class Product : public test::LiveServer {};

TEST_F(Product, ListsTheFakeMicrophonesAndThePlayers) {
    server().play("Player One", "org.example.one", 1000);
    server().play("another player", "org.example.two", 1500);
    auto child = launch();
    child->send("devices\naudiosources\n");
    // The three are the ready event and one answer for each command, in the order sent, which is
    // what the indexes below rely on.
    ASSERT_TRUE(child->waitForEvents(3));
    const auto events = child->events();
    EXPECT_EQ(events[0], kReady);
    EXPECT_EQ(events[1],
              R"({"devices":[{"isDefault":true,"name":"Fake Mic A","uid":"fake_mic_a"},)"
              R"({"isDefault":false,"name":"Fake Mic B","uid":"fake_mic_b"}],"event":"devices"})");
    // The fixture's own feeders and keep-alive recordings are clients too; the players are
    // listed by name, case ignored, and as playing.
    const std::string& sources = events[2];
    const auto two =
        sources.find(R"({"bundleId":"org.example.two","hasAudio":true,"name":"another player"})");
    const auto one =
        sources.find(R"({"bundleId":"org.example.one","hasAudio":true,"name":"Player One"})");
    EXPECT_NE(two, std::string::npos) << sources;
    // Needed besides the order check: npos is the largest value, so a missing Player One would
    // still pass as coming later.
    EXPECT_NE(one, std::string::npos) << sources;
    // Case decides the outcome here: by bytes "P" sorts before "a", which would put Player One
    // first. It was also started first, so the order of starting would fail as well.
    EXPECT_LT(two, one) << sources;
    EXPECT_EQ(sources.find("TavloDodurod"), std::string::npos) << "the program listed itself";
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(Product, CapturesTheChosenMicrophoneAndTheSystemAudio) {
    server().play("Player One", "org.example.one", 1000);
    auto child = launch();
    child->send("start mic=fake_mic_b\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    record(*child, 3);
    child->send("stop\n");
    ASSERT_TRUE(child->waitForEvent(kStopped));
    const auto atStop = child->frames().size();
    // Nothing comes after "stopped": give a late frame the chance to show up.
    child->send("devices\n");
    // Ready, capturing, stopped and the device list make four. The answer to "devices" proves that
    // the program went on working after the stop, so a stray frame had time to appear before the
    // counts are compared.
    ASSERT_TRUE(child->waitForEvents(4));
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->frames().size(), atStop);
    EXPECT_FALSE(child->stdoutOutOfStep());

    // Not const, because operator[] is used below: a missing channel becomes an empty one with a
    // rate of 0 instead of an exception.
    auto channels = demultiplex(child->frames());
    const auto& mic = channels[1];
    const auto& system = channels[2];
    // The pitch identifies the source: 660 Hz is Fake Mic B, 440 Hz the default Fake Mic A, and
    // 1000 Hz the player.
    EXPECT_NEAR(test::tones::dominantFrequency(mic.after(0.5), 16000), 660, 5);
    EXPECT_NEAR(test::tones::dominantFrequency(system.after(0.5), 16000), 1000, 5);
    EXPECT_NEAR(mic.rate(), 16000, 16000 * 0.1);
    EXPECT_NEAR(system.rate(), 16000, 16000 * 0.1);
}

TEST_F(Product, UnknownMicrophoneFallsBackToTheDefault) {
    auto child = launch();
    child->send("start mic=no_such_mic\n");
    ASSERT_TRUE(child->waitForEvents(3));
    const auto events = child->events();
    // The error has to come before the ready event. The three escaped bytes are an em dash in
    // UTF-8; the space after them matters, since a hex digit there would be read as part of the
    // last escape.
    EXPECT_EQ(
        events[1],
        "{\"detail\":\"mic device no_such_mic unavailable \xE2\x80\x94 using system default\","
        "\"event\":\"error\"}");
    EXPECT_EQ(events[2], kBoth);
    // A second of audio, however many frames it takes: twelve of them held less than the 0.2 s
    // left out below when the frames came short.
    record(*child, 1);
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);
    const auto channels = demultiplex(child->frames());
    EXPECT_NEAR(test::tones::dominantFrequency(channels.at(1).after(0.2), 16000), 440, 5);
}

TEST_F(Product, CapturesOneApplicationAlone) {
    server().play("Player One", "org.example.one", 1000);
    server().play("Player Two", "org.example.two", 1500);
    auto child = launch();
    child->send("start app=org.example.two\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    record(*child, 3);
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);
    // The whole list is compared, so an unexpected error event fails the test too. No "stop" was
    // sent: "quit" during a capture reports stopped by itself.
    EXPECT_EQ(child->events(), (std::vector<std::string>{kReady, kBoth, kStopped}));
    const auto channels = demultiplex(child->frames());
    const auto system = channels.at(2).after(0.5);
    EXPECT_NEAR(test::tones::dominantFrequency(system, 16000), 1500, 5);
    // Player One sounds all the time, so its tone would show any leak. 30 dB means the wanted
    // amplitude is about 32 times the other.
    EXPECT_GT(test::tones::toneDb(system, 16000, 1500) - test::tones::toneDb(system, 16000, 1000),
              30);
    EXPECT_NEAR(channels.at(2).rate(), 16000, 16000 * 0.1);
}

TEST_F(Product, ApplicationThatStartsPlayingLaterIsCapturedFromThen) {
    // Connected, with a paused stream, when "start" arrives: a valid choice.
    test::live::OwnClient late("org.example.late");
    ASSERT_TRUE(late.connected());
    late.addStream(/*corked=*/true, 1200);
    server().play("Player One", "org.example.one", 1000);
    auto child = launch();
    child->send("start app=org.example.late\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    // The two are ready and capturing; a fallback would have added an error event.
    EXPECT_EQ(child->events().size(), 2u) << "no fallback for a connected application";
    record(*child, 1.5);
    late.cork(0, false);
    record(*child, 4);
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);

    const auto channels = demultiplex(child->frames());
    const auto& system = channels.at(2);
    // Samples 1600 to 17600, that is 0.1 s to 1.1 s. The stream was uncorked only after 1.5 s had
    // been recorded, so this window lies wholly before it played, while Player One was already
    // sounding.
    const std::span<const std::int16_t> before(system.samples.data() + 1600, 16000);
    EXPECT_LT(test::tones::rms(before), 0.001) << "another application leaked in before it played";
    // The last second: with 64000 samples, skip is 4.0 - 1.0 = 3.0 and the span starts at 48000.
    // The record(4) above keeps skip from going negative.
    const auto after = system.after(system.samples.size() / 16000.0 - 1.0);
    EXPECT_NEAR(test::tones::dominantFrequency(after, 16000), 1200, 5);
    EXPECT_GT(test::tones::toneDb(after, 16000, 1200) - test::tones::toneDb(after, 16000, 1000),
              30);
    EXPECT_NEAR(system.rate(), 16000, 16000 * 0.1);
}

// The events whose detail begins with prefix.
std::vector<std::string> eventsAbout(const std::vector<std::string>& events,
                                     const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& e : events) {
        // Position 0 ties the prefix to the start of the detail text. The prefix is compared with
        // raw JSON, so it must be written as it appears there, escapes included.
        if (e.find(R"({"detail":")" + prefix) == 0) found.push_back(e);
    }
    return found;
}

TEST_F(Product, ServerGoneDuringCaptureIsReportedOnceOnEachChannelAndTheProcessLivesOn) {
    server().play("Player One", "org.example.one", 1000);
    auto child = launch();
    child->send("start\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    ASSERT_TRUE(child->waitForFrames(2, 5));
    server().kill();
    // Both reports are awaited without regard to which comes first, as the two channels may end in
    // either order.
    ASSERT_TRUE(test::eventually([&] {
        const auto events = child->events();
        return eventsAbout(events, "system audio stream stopped: ").size() == 1 &&
               eventsAbout(events, "microphone stream stopped: ").size() == 1;
    })) << ::testing::PrintToString(child->events());
    child->send("devices\nstart\nstop\nstart\n");
    // Ready, capturing and two stream reports make four; "devices", the first "start" and "stop"
    // add one each, and the last "start" adds three: ten.
    ASSERT_TRUE(child->waitForEvents(10)) << ::testing::PrintToString(child->events());
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);
    const auto events = child->events();
    // Counted again after the exit, because a second report could have come after the wait above
    // was satisfied.
    EXPECT_EQ(eventsAbout(events, "system audio stream stopped: ").size(), 1u);
    EXPECT_EQ(eventsAbout(events, "microphone stream stopped: ").size(), 1u);
    // Still capturing as far as the host is concerned, until it stops; then nothing can start.
    const auto devices =
        std::find(events.begin(), events.end(), R"({"devices":[],"event":"devices"})");
    // Must be an ASSERT: the next line steps one past this position, which is not allowed at the
    // end.
    ASSERT_NE(devices, events.end());
    const std::vector<std::string> after(devices + 1, events.end());
    // The list ends with the fatal event, so "quit" reports no further stop when nothing is
    // running.
    EXPECT_EQ(after,
              (std::vector<std::string>{
                  R"({"detail":"already capturing","event":"ready"})", kStopped,
                  R"({"detail":"microphone: Connection refused","event":"error"})",
                  R"({"detail":"system audio: Connection refused","event":"error"})",
                  R"({"detail":"start failed: no audio source available","event":"fatal"})"}));
}

TEST_F(Product, StopAndStartCaptureBothChannelsFromAServerBackAtTheSameAddress) {
    server().play("Player One", "org.example.one", 1000);
    auto child = launch();
    child->send("start\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    ASSERT_TRUE(child->waitForFrames(2, 5));
    server().restart();
    // A different pitch from the first player's, so that the tone tells new audio from old.
    server().play("Player Two", "org.example.two", 1500);
    ASSERT_TRUE(test::eventually([&] {
        const auto events = child->events();
        return eventsAbout(events, "system audio stream stopped: ").size() == 1 &&
               eventsAbout(events, "microphone stream stopped: ").size() == 1;
    })) << ::testing::PrintToString(child->events());
    child->send("stop\nstart\n");
    ASSERT_TRUE(test::eventually([&] {
        const auto events = child->events();
        // Waiting for the event alone would succeed at once on the first capture's copy; the
        // second one shows that the restart worked.
        return std::count(events.begin(), events.end(), kBoth) == 2;
    })) << ::testing::PrintToString(child->events());
    // Frames of the first capture lie below this index and are cut off in both places below.
    const std::size_t before = child->frames().size();
    ASSERT_TRUE(test::eventually([&] {
        const auto frames = child->frames();
        // Both iterators must come from the same vector, hence the local copy of the frames.
        const auto channels = demultiplex({frames.begin() + before, frames.end()});
        return channels.count(1) && channels.count(2) && channels.at(1).samples.size() >= 32000 &&
               channels.at(2).samples.size() >= 32000;
    }));
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);

    const auto frames = child->frames();
    const auto channels = demultiplex({frames.begin() + before, frames.end()});
    const auto mic = channels.at(1).after(0.5);
    const auto system = channels.at(2).after(0.5);
    // The new player's tone, not the old one's. On PipeWire, half a second into the new streams
    // both channels' arrivals step 20 ms later, and the clock lock takes that up at 0.5 % off
    // the pitch for the seconds this looks at: 1492.5 Hz, not 1500.
    EXPECT_NEAR(test::tones::dominantFrequency(mic, 16000), 440, 5);
    // The 7.5 Hz shift described above would miss a tolerance of 5. The same 0.5 % at 440 Hz is
    // only 2.2 Hz, so the microphone keeps the narrower one.
    EXPECT_NEAR(test::tones::dominantFrequency(system, 16000), 1500, 10);
}

// Seconds from since to the first frame of channel in which hz plays, or absent.
std::optional<double> firstHeard(const std::vector<Frame>& frames, int channel,
                                 std::chrono::steady_clock::time_point since, double hz) {
    for (const auto& frame : frames) {
        // Frames under 160 samples, 10 ms, are passed over, as they hold too few periods to judge
        // a tone by: 10 ms of 440 Hz is 4.4 periods.
        if (frame.channel != channel || frame.arrived < since || frame.samples.size() < 160)
            continue;
        if (test::tones::toneAmplitude(frame.samples, 16000, hz) > 0.2)
            return std::chrono::duration<double>(frame.arrived - since).count();
    }
    return std::nullopt;
}

// A headset unplugged and headphones plugged in during a meeting: each channel moves to the
// device that takes over, keeps 16000 samples a second, and only the fallback is reported.
TEST_F(Product, EachChannelFollowsItsDeviceAndKeepsItsPace) {
    const std::string headphones = server().pactl(
        "load-module module-null-sink sink_name=headphones "
        "sink_properties=device.description=Headphones");
    // As the fixture does for its own sink: an idle null sink starts a new recording late.
    server().spawn("exec parec --raw --latency-msec=20 --device=headphones.monitor >/dev/null");
    // Returns once the monitor has delivered 64 bytes, or after 5 seconds at the latest, so the
    // sink is already running when the capture reaches it.
    server().run(
        "timeout 5 parec --raw --latency-msec=10 --device=headphones.monitor "
        "| head -c 64 >/dev/null");
    test::live::OwnClient players("org.example.players");
    ASSERT_TRUE(players.connected());
    // Both tones play throughout, each tied to its own sink, so the pitch on channel 2 tells which
    // sink is being captured.
    players.addPinnedStream("fixture_out", 1000);
    players.addPinnedStream("headphones", 1500);

    auto child = launch();
    child->send("start mic=fake_mic_b\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    record(*child, 1.5);
    // A channel starts with silence for the time its device took to start: the pace counts
    // from here.
    const auto settled = std::chrono::steady_clock::now();

    struct Change {
        std::string command;
        int channel;
        // hz is the tone expected after the change, gone the one that must have disappeared.
        double hz, gone;
    };
    // The order matters: each row's gone is the tone its channel carried until then. The module
    // number is looked up while the table is built, when fake_mic_b is still loaded.
    const Change changes[] = {
        {"set-default-sink headphones", 2, 1500, 1000},
        {"unload-module " + std::to_string(server().moduleOf("fake_mic_b")), 1, 440, 660},
        {"set-default-sink fixture_out", 2, 1000, 1500},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.command);
        // Taken before the command, so the measured delay includes the time pactl itself needs.
        const auto at = std::chrono::steady_clock::now();
        server().pactl(change.command);
        ASSERT_TRUE(test::eventually([&] {
            return firstHeard(child->frames(), change.channel, at, change.hz).has_value();
        }));
        const auto after = *firstHeard(child->frames(), change.channel, at, change.hz);
        std::cout << (test::onPipeWire() ? "PipeWire" : "PulseAudio") << ", " << change.command
                  << ": first frame of the new device on channel " << change.channel << " after "
                  << after * 1000 << " ms\n";
        EXPECT_LT(after, 0.5);
        // Counting starts once the new device has been heard. One more second is awaited and only
        // its last 0.75 s examined, which keeps the changeover out: with 80000 samples, the span
        // starts at 4.25 s, sample 68000.
        const std::size_t seen = demultiplex(child->frames()).at(change.channel).samples.size();
        ASSERT_TRUE(test::eventually([&] {
            return demultiplex(child->frames()).at(change.channel).samples.size() >= seen + 16000;
        }));
        const auto channels = demultiplex(child->frames());
        const auto last = channels.at(change.channel)
                              .after(channels.at(change.channel).samples.size() / 16000.0 - 0.75);
        EXPECT_NEAR(test::tones::dominantFrequency(last, 16000), change.hz, 5);
        EXPECT_LT(test::tones::toneAmplitude(last, 16000, change.gone), 0.01)
            << "the device left behind is still heard";
    }
    // A new stream may settle at another latency than the old one; that fixed offset weighs
    // less against the pace over a longer run.
    record(*child, demultiplex(child->frames()).at(1).samples.size() / 16000.0 + 3);
    const auto paced = demultiplex(child->frames(), settled);
    for (const int channel : {1, 2}) {
        SCOPED_TRACE(channel);
        std::cout << "channel " << channel << " across the changes: " << paced.at(channel).rate()
                  << " samples/s\n";
        // The changes are inside the measured time, so a gap not made up lowers the rate. Over 6
        // seconds, 2 % allows for 0.12 s of audio missing or in excess.
        EXPECT_NEAR(paced.at(channel).rate(), 16000, 16000 * 0.02);
    }

    // No input left: the microphone stops, once, and system audio goes on.
    server().pactl("unload-module " + std::to_string(server().moduleOf("fake_mic_a")));
    ASSERT_TRUE(test::eventually(
        [&] { return eventsAbout(child->events(), "microphone stream stopped: ").size() == 1; }));
    const auto atLoss = demultiplex(child->frames());
    ASSERT_TRUE(test::eventually([&] {
        return demultiplex(child->frames()).at(2).samples.size() >=
               atLoss.at(2).samples.size() + 16000;
    })) << "system audio did not go on";
    // System audio is still being captured, so "start" is answered with "already capturing" rather
    // than a new microphone.
    child->send("start\nquit\n");
    EXPECT_EQ(child->wait(), 0);
    // 1365 samples are about 85 ms. A microphone channel still running would have gained around
    // 16000 while the extra second of system audio was awaited.
    EXPECT_LE(demultiplex(child->frames()).at(1).samples.size(), atLoss.at(1).samples.size() + 1365)
        << "the microphone channel went on after it stopped";

    auto events = child->events();
    ASSERT_EQ(eventsAbout(events, "microphone stream stopped: ").size(), 1u);
    // The reason at the end of this text is not fixed here, so the line is taken from the events
    // themselves; the comparison below then checks its place. Neither change of the default sink
    // may appear in the list.
    const auto micStopped = eventsAbout(events, "microphone stream stopped: ").front();
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  kReady, kBoth,
                  "{\"detail\":\"mic device fake_mic_b unavailable \xE2\x80\x94 using system "
                  "default\",\"event\":\"error\"}",
                  micStopped, R"({"detail":"already capturing","event":"ready"})", kStopped}));
}

TEST_F(Product, NoServerMeansEmptyListsAndAFatalStart) {
    ::setenv("PULSE_SERVER", ("unix:" + server().dir() + "/no-such-socket").c_str(), 1);
    // Has to follow the setenv, since the child gets its environment when it is started.
    auto child = launch();
    child->send("devices\naudiosources\nstart\ncheckscreen\n");
    // One ready event, one answer each for "devices", "audiosources" and "checkscreen", and three
    // for the failed "start" make seven.
    ASSERT_TRUE(child->waitForEvents(7));
    child->send("quit\n");
    EXPECT_EQ(child->wait(), 0);
    const auto events = child->events();
    EXPECT_EQ(events[1], R"({"devices":[],"event":"devices"})");
    EXPECT_EQ(events[2], R"({"event":"audiosources","sources":[]})");
    // No server is no missing device: the failure says which.
    EXPECT_EQ(events[3], R"({"detail":"microphone: Connection refused","event":"error"})");
    EXPECT_EQ(events[4], R"({"detail":"system audio: Connection refused","event":"error"})");
    EXPECT_EQ(events[5], R"({"detail":"start failed: no audio source available","event":"fatal"})");
    EXPECT_EQ(events[6], R"({"event":"screenpermissioncheck","granted":true})");
}

TEST_F(Product, HostThatClosesStdoutDoesNotStopTheProcess) {
    // Built here rather than by launch() because stdout must not be read. Events are still
    // expected, as they do not travel on stdout with the audio.
    auto child = std::make_unique<ChildProcess>(
        [] {
            ::execl(TAVLO_PROGRAM, TAVLO_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        },
        /*readStdout=*/false);
    child->send("start\n");
    ASSERT_TRUE(child->waitForEvent(kBoth));
    child->send("devices\n");
    // Writing to a pipe nobody reads raises SIGPIPE, which ends a process by default. An answer
    // after the capture has begun, and exit code 0 below, show that the program carries on.
    ASSERT_TRUE(child->waitForEvents(3));
    child->send("stop\nquit\n");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->events().back(), kStopped);
}

}  // namespace
}  // namespace tavlo
