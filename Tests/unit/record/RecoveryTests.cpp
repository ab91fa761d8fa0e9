/*
 * Drives the Recovery state machine through scripted timelines and checks what it sends, how much
 * silence it asks for and what it reports. Each timeline is a list of steps, which play feeds in
 * order to one Recovery object, with the time passed in as an argument, so hours of recording take
 * no real waiting. The object carries its state from step to step, so the expected value of a step
 * depends on the steps before it. A table covers decisions and silence, a single longer run covers
 * the messages, and a last table covers how a helper's detail text is matched to a channel.
 */
#include <gtest/gtest.h>

#include "Recovery.hpp"

namespace tavlo::record {
namespace {

using Send = Recovery::Send;
using Phase = Recovery::Phase;
using std::chrono::milliseconds;

// One thing the helper says, or the time passing, at ms after the recording's start; with what
// Recovery must answer: what to send, and for a frame or the end, the samples of silence.
struct Step {
    enum What {
        begin,
        // The helper's answer to a start, with the channels it managed to open. Rows write it
        // through answer().
        capturing,
        lostMic,
        lostSystem,
        stopped,
        // Played as startFailed. With a start pending it leads to another try; while already
        // running it is expected to change nothing, as at 300 ms in the row about a stop while no
        // run is ours.
        fatal,
        tick,
        micFrame,
        systemFrame,
        finishMic,
        finishSystem
    };
    // Rows list their steps in time order, and play passes them on unsorted. Two steps may share a
    // time, such as both channels' frames at 10000.
    int ms;
    What what;
    Send send = Send::nothing;
    std::uint64_t silence = 0;
    bool mic = true, system = true;  // begin, capturing: which channels run
    // The length also tells where a frame began: 100 ms of samples read at 5200 started at 5100.
    std::uint64_t samples = 0;       // frames: how many samples
};

// Expected silence is written as (later - earlier) * perMs. The difference is an int that is then
// converted to unsigned, so swapped times would give a huge count instead of a negative one.
constexpr std::uint64_t perMs = 16;  // samples a millisecond

// The braces fill Step by position, so a reordered or inserted field in Step must be followed here
// and in answer(). The two true values are placeholders, since play does not read them for a
// frame.
Step frame(int ms, Step::What channel, std::uint64_t samples, std::uint64_t silence = 0) {
    return {ms, channel, Send::nothing, silence, true, true, samples};
}
// An answer can itself call for a stop: when a stream was lost between the start and its answer,
// the row at 10030 expects Send::stop at once.
Step answer(int ms, bool mic, bool system, Send send = Send::nothing) {
    return {ms, Step::capturing, send, 0, mic, system};
}

struct Case {
    const char* name;
    bool enabled;
    std::vector<Step> steps;
    Phase phaseAfter;
};

// Reads only the steps and phaseAfter of the case. The caller has to build r with the matching
// enabled flag.
void play(Recovery& r, const Case& c) {
    // One fixed origin for the whole case, so the expectations rest on differences between steps:
    // ms 10010 becomes one hour plus 10.01 s.
    const auto t0 = Recovery::Clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " at " << s.ms << " ms");
        const auto now = t0 + milliseconds(s.ms);
        // Both results are reset for each step, so a frame step also checks that nothing is sent,
        // and a loss or tick step that no silence is expected.
        Send send = Send::nothing;
        std::uint64_t silence = 0;
        // A new Step::What needs its own branch here. Without one, both results keep their initial
        // values and a step that expects nothing would pass without Recovery being called.
        switch (s.what) {
            case Step::begin:
                send = r.begin(now, s.mic, s.system);
                break;
            case Step::capturing:
                send = r.capturing(now, s.mic, s.system);
                break;
            case Step::lostMic:
                send = r.streamStopped(now, Recovery::mic);
                break;
            case Step::lostSystem:
                send = r.streamStopped(now, Recovery::system);
                break;
            case Step::stopped:
                send = r.stopped(now);
                break;
            case Step::fatal:
                send = r.startFailed(now);
                break;
            case Step::tick:
                send = r.tick(now);
                break;
            case Step::micFrame:
                silence = r.frame(now, Recovery::mic, s.samples);
                break;
            case Step::systemFrame:
                silence = r.frame(now, Recovery::system, s.samples);
                break;
            case Step::finishMic:
                silence = r.finish(now, Recovery::mic);
                break;
            case Step::finishSystem:
                silence = r.finish(now, Recovery::system);
                break;
        }
        // A mismatch does not end the case, so the steps after it still run and may fail as a
        // consequence; read the first failure first.
        EXPECT_EQ(send, s.send);
        EXPECT_EQ(silence, s.silence);
        // Whenever a start is due, the caller is told when.
        if (r.phase() == Phase::waiting) {
            // Checks only that a time is given, not which one. The rows pin the time itself with
            // ticks on both sides, such as 12009 and 12010.
            EXPECT_TRUE(r.nextTick());
        }
    }
    // The phase is compared after the last step only; a wrong phase midway shows through the
    // answers that follow it.
    EXPECT_EQ(r.phase(), c.phaseAfter);
}

// Two different 2 s waits appear in the rows. After a failed start the wait runs from when that
// start was sent: sent at 10010, failed at 10020, sent again at 12010. After a start that came
// back without a channel it runs from the answer: answered at 10020, stopped for another try at
// 12020.
TEST(Recovery, DecisionsAndSilence) {
    using S = Step;
    // Silence runs from the end of what the channel's file already holds to where the new run
    // begins. That is the answer's time once it is known: a file ending at 10000 and an answer at
    // 10200 give 200 * 16 = 3200 samples, even if the frame comes at 10300. Before the answer it
    // is the frame's own start: 1600 samples read at 5200 began at 5100, so a file ending at 5000
    // gets 100 * 16 = 1600.
    const Case cases[] = {
        {"a loss: stop at once, start when stopped; each channel's file is filled up to the new "
         "run's answer, however late its first frame comes",
         true,
         {{0, S::begin},
          frame(10000, S::micFrame, 10000 * perMs),
          frame(10000, S::systemFrame, 10000 * perMs),
          {10010, S::lostSystem, Send::stop},
          frame(10100, S::micFrame, 100 * perMs),  // the microphone ran on until "stopped"
          {10120, S::stopped, Send::start},
          answer(10200, true, true),
          frame(10300, S::systemFrame, 100 * perMs, (10200 - 10000) * perMs),
          frame(10400, S::micFrame, 200 * perMs, (10200 - 10100) * perMs),
          frame(10500, S::micFrame, 100 * perMs),  // no more gap
          {20000, S::finishMic},
          {20000, S::finishSystem}},
         Phase::running},
        {"a server away: both losses lead to one restart, and a failed start is tried again 2 s "
         "after the last",
         true,
         {{0, S::begin},
          frame(10000, S::micFrame, 10000 * perMs),
          frame(10000, S::systemFrame, 10000 * perMs),
          {10000, S::lostSystem, Send::stop},
          {10001, S::lostMic},
          {10010, S::stopped, Send::start},
          {10020, S::fatal},
          {12009, S::tick},
          {12010, S::tick, Send::start},
          {12030, S::fatal},
          {14010, S::tick, Send::start},
          answer(14100, true, true),
          frame(14150, S::systemFrame, 50 * perMs, (14100 - 10000) * perMs),
          frame(14200, S::micFrame, 100 * perMs, (14100 - 10000) * perMs)},
         Phase::running},
        {"a stream that stops again as it starts: starts stay 2 s apart, and that run's last "
         "frame after \"stopped\" leaves the gap open for the next",
         true,
         {{0, S::begin},
          frame(10000, S::micFrame, 10000 * perMs),
          {10000, S::lostSystem, Send::stop},
          {10010, S::stopped, Send::start},
          {10020, S::lostSystem},  // before the answer
          answer(10030, true, true, Send::stop),
          {10040, S::stopped},
          // the run stopped at 10040 sent one more
          frame(10050, S::micFrame, 10 * perMs, (10030 - 10000) * perMs),
          {11000, S::tick},
          {12010, S::tick, Send::start},
          answer(12100, true, true),
          frame(12200, S::micFrame, 100 * perMs, (12100 - 10040) * perMs)},
         Phase::running},
        {"a new run's first frame read only once that run is being stopped still fills the gap",
         true,
         {{0, S::begin},
          frame(10000, S::micFrame, 10000 * perMs),
          {10000, S::lostSystem, Send::stop},
          {10010, S::stopped, Send::start},
          {10020, S::fatal},
          {12010, S::tick, Send::start},
          {12020, S::lostSystem},
          answer(12030, true, true, Send::stop),
          frame(12040, S::micFrame, 10 * perMs, (12030 - 10000) * perMs),
          {12050, S::stopped},
          {13000, S::finishMic, Send::nothing, (13000 - 12040) * perMs}},
         Phase::waiting},
        {"a loss reported before the recording's first answer",
         true,
         {{0, S::lostSystem},
          {5, S::begin, Send::stop},
          {10, S::stopped},
          {2005, S::tick, Send::start}},
         Phase::starting},
        {"a frame before the answer of a restart is the new run's",
         true,
         {{0, S::begin},
          frame(5000, S::micFrame, 5000 * perMs),
          {5000, S::lostMic, Send::stop},
          {5010, S::stopped, Send::start},
          frame(5200, S::micFrame, 100 * perMs, (5100 - 5000) * perMs),
          answer(5210, true, true)},
         Phase::running},
        {"a restart without a channel is tried again three times, then the recording goes on; "
         "the missing channel is filled to the end",
         true,
         {{0, S::begin},
          frame(10000, S::micFrame, 10000 * perMs),
          frame(10000, S::systemFrame, 10000 * perMs),
          {10000, S::lostMic, Send::stop},
          {10010, S::stopped, Send::start},
          answer(10020, false, true),
          {12019, S::tick},
          {12020, S::tick, Send::stop},
          {12030, S::stopped, Send::start},
          answer(12040, false, true),
          {14040, S::tick, Send::stop},
          {14050, S::stopped, Send::start},
          answer(14060, false, true),
          {16060, S::tick, Send::stop},
          {16070, S::stopped, Send::start},
          answer(16080, false, true),
          frame(16100, S::systemFrame, 20 * perMs, (16080 - 10000) * perMs),
          {18080, S::tick},
          {30000, S::tick},
          {30000, S::finishMic, Send::nothing, (30000 - 10000) * perMs},
          {30000, S::finishSystem}},
         Phase::running},
        {"a channel that first comes at a restart is filled from the recording's start",
         true,
         {{0, S::begin, Send::nothing, 0, false, true},
          {10000, S::lostSystem, Send::stop},
          {10010, S::stopped, Send::start},
          answer(10100, true, true),
          frame(10200, S::micFrame, 100 * perMs, 10100 * perMs)},
         Phase::running},
        {"the end during the wait fills both channels up to it, once",
         true,
         {{0, S::begin},
          frame(10000, S::micFrame, 10000 * perMs),
          frame(10000, S::systemFrame, 10000 * perMs),
          {10000, S::lostSystem, Send::stop},
          {10010, S::stopped, Send::start},
          {10020, S::fatal},
          {11000, S::finishMic, Send::nothing, 1000 * perMs},
          {11000, S::finishSystem, Send::nothing, 1000 * perMs},
          {11000, S::finishMic}},
         Phase::waiting},
        {"a stop while no run is ours, or an answer nobody waits for, changes nothing",
         true,
         {{0, S::begin},
          {100, S::stopped},
          answer(200, true, true),
          {300, S::fatal},
          {400, S::tick}},
         Phase::running},
        {"turned off: nothing sent, nothing filled",
         false,
         {{0, S::begin},
          frame(10000, S::micFrame, 1600),
          {10000, S::lostSystem},
          {10010, S::lostMic},
          {10020, S::stopped},
          {12020, S::tick},
          frame(13000, S::micFrame, 1600),
          {20000, S::finishSystem}},
         Phase::running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, so no phase, gap or retry count carries over.
        Recovery r(c.enabled);
        play(r, c);
        if (!c.enabled) {
            // With recovery turned off, losses must leave no message either. The wording for the
            // enabled case is checked in the next test.
            EXPECT_TRUE(r.takeMessages().empty());
        }
    }
}

// The times in the messages count from the first loss at 10000: 12500 gives 2.5 s and 14600 gives
// 4.6 s. Restarts are numbered by the starts sent, at 10010, 12010 and 14510, the failed one
// included. The loss at 20000 comes after a full return, so it is reported as a new one.
TEST(Recovery, SaysWhatHappenedOneLineAtATime) {
    Recovery r(true);
    const Case c{"",
                 true,
                 {{0, Step::begin},
                  {10000, Step::lostSystem, Send::stop},
                  {10001, Step::lostMic},
                  {10010, Step::stopped, Send::start},
                  {10020, Step::fatal},
                  {12010, Step::tick, Send::start},
                  answer(12500, false, true),
                  {14500, Step::tick, Send::stop},
                  {14510, Step::stopped, Send::start},
                  answer(14600, true, true),
                  {20000, Step::lostMic, Send::stop}},
                 Phase::stopping};
    play(r, c);
    // The messages pile up during play, which never takes them, so one call returns the whole run
    // in order. Eleven steps give six lines; the begin, stopped and tick steps add none.
    EXPECT_EQ(
        r.takeMessages(),
        (std::vector<std::string>{
            "tavlo-record: lost system audio; stopping the capture and starting it again",
            "tavlo-record: lost the microphone; the restart under way brings it back too",
            "tavlo-record: restart 1 failed; trying again in 2.0 s",
            "tavlo-record: capture back after 2.5 s, at restart 2, without the microphone; "
            "trying again in 2 s",
            "tavlo-record: capture back after 4.6 s, at restart 3; silence fills the gap in "
            "both files",
            "tavlo-record: lost the microphone; stopping the capture and starting it again"}));
    // Taking the messages also removes them, so none is reported twice.
    EXPECT_TRUE(r.takeMessages().empty());
}

TEST(Recovery, KnowsTheStreamStoppedDetails) {
    // A match needs the channel's words followed by "stream stopped: ", in this exact case. The
    // reason after the colon may be missing, but other trouble on the same channel, such as lost
    // audio, must not count as a stopped stream.
    const std::pair<const char*, std::optional<Recovery::Channel>> cases[] = {
        {"system audio stream stopped: Connection terminated", Recovery::system},
        {"microphone stream stopped: No such entity", Recovery::mic},
        {"system audio stream stopped: ", Recovery::system},
        {"system audio: Connection refused", std::nullopt},
        {"microphone: 120 ms of audio lost", std::nullopt},
        {"Microphone stream stopped: x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [detail, channel] : cases) {
        EXPECT_EQ(Recovery::stoppedChannel(detail), channel) << detail;
    }
}

}  // namespace
}  // namespace tavlo::record
