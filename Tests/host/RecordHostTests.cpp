// tavlo-record against a fake helper: the host's side of the protocol, its files, and every way
// a session can fail, each ending with a message and a non-zero status, never a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/RecordRun.hpp"
#include "support/WavFile.hpp"

#ifndef TAVLO_RECORD_PATH
#error "TAVLO_RECORD_PATH must name tavlo-record"
#endif
#ifndef FAKE_HELPER_PATH
#error "FAKE_HELPER_PATH must name the fake helper"
#endif
#ifndef SIM_HELPER_PATH
#error "SIM_HELPER_PATH must name the helper on the simulated platform"
#endif

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;

// Runs tavlo-record as a child process in a scratch folder and judges it from outside, by its exit
// status, printed text, WAV files and events.jsonl. start() puts a fake helper behind it and names
// a scenario for that helper to act out. The fake helper reports the command lines it receives as
// events, so received() can recover the host's side of the protocol from the host's own log. The
// files are complete once wait() has returned, so tests call it before they check the recordings.
class RecordHost : public ::testing::Test {
  protected:
    // Runs tavlo-record with the fake helper acting out scenario, in the scratch folder.
    std::unique_ptr<RecordRun> start(std::vector<std::string> args,
                                     const std::string& scenario = "") {
        // Goes in front so that the test's own arguments follow it. The scenario travels
        // separately, in the environment variable FAKE_HELPER, which is set to an empty value when
        // no scenario is named.
        args.insert(args.begin(), {"--helper", FAKE_HELPER_PATH});
        return std::make_unique<RecordRun>(TAVLO_RECORD_PATH, args, dir_.path(),
                                           std::vector<std::string>{"FAKE_HELPER=" + scenario});
    }

    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
    std::string events(const std::string& out = ".") const {
        return readText(dir_.path() / out / "events.jsonl");
    }

    // The command lines the fake helper received, in order, from the event log in out.
    std::vector<std::string> received(const std::string& out = ".") const {
        std::vector<std::string> lines;
        const std::string all = events(out);
        // Matches the raw text of a log line, so it depends on the keys being written in the order
        // detail, event, with no spaces between them.
        const std::string mark = R"({"detail":")";
        // The increment moves past the match just handled; without it find would return the same
        // position for ever.
        for (std::size_t at = 0; (at = all.find(mark, at)) != std::string::npos; ++at) {
            const auto end = all.find('\n', at);
            // If the last line has no line feed, end is npos and the oversized length makes substr
            // run to the end of the text.
            const std::string line = all.substr(at, end - at);
            if (line.ends_with(R"(","event":"received"})")) {
                // 21 is the length of the ending tested above. For
                // {"detail":"start","event":"received"}, 37 characters long, the mark takes 11, so
                // 37 - 11 - 21 = 5 characters remain: "start". JSON escapes in the detail are left
                // as they stand.
                lines.push_back(line.substr(mark.size(), line.size() - mark.size() - 21));
            }
        }
        return lines;
    }

    // A member of the fixture, so it outlives the RecordRun objects, which are locals of the test
    // bodies.
    ScratchDir dir_;
};

// Every sample of the file has the value the fake helper writes for its channel.
void expectRecording(const std::string& path, std::int16_t value) {
    const auto wav = readWav(path);
    EXPECT_EQ(wav.problem, "");
    // all_of is true for an empty range, so without this check a file with no audio would pass the
    // next one.
    EXPECT_FALSE(wav.samples.empty()) << path;
    EXPECT_TRUE(std::all_of(wav.samples.begin(), wav.samples.end(), [&](std::int16_t s) {
        return s == value;
    })) << path;
}

TEST_F(RecordHost, RecordsBothChannelsIntoTheirFiles) {
    auto run = start({"--seconds", "0.3", "--out", "rec"});
    ASSERT_EQ(run->wait(), 0) << run->err();
    expectRecording(file("rec/mic.wav"), 1000);
    expectRecording(file("rec/system.wav"), -1000);
    EXPECT_EQ(received("rec"), (std::vector<std::string>{"start", "stop", "quit"}));
    EXPECT_NE(run->out().find("ready: capturing mic=true system=true\n"), std::string::npos)
        << run->out();
    EXPECT_TRUE(events("rec").starts_with("{\"detail\":\"idle\",\"event\":\"ready\"}\n"))
        << events("rec");
    // The summary says where everything is.
    for (const char* name : {"mic.wav", "system.wav", "events.jsonl"}) {
        // The run was given the relative folder "rec", but the summary must show the path with the
        // scratch folder in front.
        EXPECT_NE(run->err().find(file(std::string("rec/") + name)), std::string::npos) << name;
    }
    EXPECT_EQ(run->err().find("\033["), std::string::npos) << "no meter without a terminal";
}

TEST_F(RecordHost, SendsTheChoicesPercentEncoded) {
    auto run = start({"--seconds", "0.1", "--mic", "Built In 100%=x", "--app", "caf\xC3\xA9"});
    ASSERT_EQ(run->wait(), 0) << run->err();
    // Calling front() on an empty vector is undefined, so an empty log has to end the test here.
    ASSERT_FALSE(received().empty());
    // Spaces and equals signs separate the fields of the command, so those inside a value are
    // escaped, and so is the percent sign itself. The accented letter is two bytes in UTF-8, C3
    // A9, and each becomes an escape of its own.
    EXPECT_EQ(received().front(), "start mic=Built%20In%20100%25%3Dx app=caf%C3%A9");
}

// Ctrl-C and SIGTERM alike stop the session cleanly and leave valid files.
class RecordHostStop : public RecordHost, public ::testing::WithParamInterface<int> {};

TEST_P(RecordHostStop, StopsCleanlyAndLeavesValidFiles) {
    // Without --seconds the recording has no end of its own, so it is the signal that must end it.
    auto run = start({});
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        // Waits for more than a 44-byte WAV header and 3200 bytes of audio, which is 1600 16-bit
        // samples or 0.1 s at 16000 a second. While the file is missing, file_size returns the
        // largest possible value, which would pass the comparison, hence the test of ec after it.
        return std::filesystem::file_size(file("mic.wav"), ec) > 44 + 3200 && !ec;
    })) << run->err();
    run->signal(GetParam());
    ASSERT_EQ(run->wait(), 0) << run->err();
    expectRecording(file("mic.wav"), 1000);
    expectRecording(file("system.wav"), -1000);
    EXPECT_EQ(received(), (std::vector<std::string>{"start", "stop", "quit"}));
    EXPECT_NE(run->out().find("ready: stopped\n"), std::string::npos) << run->out();
}

INSTANTIATE_TEST_SUITE_P(Signals, RecordHostStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "Ctrl-C" could not be used as it is.
                             return std::string(info.param == SIGINT ? "CtrlC" : "Sigterm");
                         });

TEST_F(RecordHost, ListPrintsTheTwoTablesAloneAndWritesNoFiles) {
    auto run = start({"--list"});
    ASSERT_EQ(run->wait(), 0) << run->err();
    // Columns are as wide as their longest cell plus two spaces, counted in characters and not
    // bytes: "USB / Headset é" is 15 characters but 16 bytes, and the last column starts 17 after
    // NAME. The row of a device that is not the default ends without trailing spaces.
    EXPECT_EQ(run->out(),
              "Input devices (pass a UID to --mic):\n"
              "  UID          NAME             DEFAULT\n"
              "  fake_mic_a   Fake Mic A       yes\n"
              "  usb_headset  USB / Headset \xC3\xA9\n"
              "\n"
              "Applications (pass an ID to --app):\n"
              "  ID                NAME         PLAYING\n"
              "  org.example.demo  Demo Player  yes\n");
    EXPECT_EQ(run->err(), "");
    for (const char* name : {"mic.wav", "system.wav", "events.jsonl"}) {
        EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
    }
}

// Empty lists say what may be missing, from the priming run that tavlo-record asks for then;
// full lists need no priming run.
TEST_F(RecordHost, EmptyListsSayWhatMayBeMissing) {
    // With no server, both tables carry the same reason, since neither list could be had; with a
    // server and nothing to list, each table has a reason of its own.
    const struct {
        const char* scenario;
        const char* devices;
        const char* sources;
    } cases[] = {
        {"nothing-listed", "(none: no input device)",
         "(none: no application is connected to the audio server)"},
        {"no-server", "(none: no audio server answered (Connection refused))",
         "(none: no audio server answered (Connection refused))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto run = start({"--list"}, c.scenario);
        ASSERT_EQ(run->wait(), 0) << run->err();
        EXPECT_EQ(run->out(), std::string("Input devices (pass a UID to --mic):\n  ") + c.devices +
                                  "\n\nApplications (pass an ID to --app):\n  " + c.sources +
                                  "\n");
    }
}

TEST_F(RecordHost, JsonListPrintsTheAnswersRawLines) {
    const std::string devices =
        R"({"devices":[{"isDefault":true,"name":"Fake Mic A","uid":"fake_mic_a"},)"
        R"({"isDefault":false,"name":"USB \/ Headset \u00e9","uid":"usb_headset"}],)"
        R"("event":"devices"})"
        "\n";
    auto run = start({"--json", "--list"});
    ASSERT_EQ(run->wait(), 0) << run->err();
    EXPECT_EQ(run->out(), devices + R"({"event":"audiosources","sources":[{"bundleId":)"
                                    R"("org.example.demo","hasAudio":true,"name":"Demo Player"}]})"
                                    "\n");

    // Empty lists lead to a priming run here too, and its answer is printed raw as a third line.
    auto empty = start({"--json", "--list"}, "no-server");
    ASSERT_EQ(empty->wait(), 0) << empty->err();
    EXPECT_EQ(empty->out(), "{\"devices\":[],\"event\":\"devices\"}\n"
                            "{\"event\":\"audiosources\",\"sources\":[]}\n"
                            "{\"detail\":\"Connection refused\",\"event\":\"screenprime\","
                            "\"ok\":false}\n");
}

TEST_F(RecordHost, WithoutRecoveryStoppedSystemAudioShowsTheHintAndRecordingGoesOn) {
    auto run = start({"--seconds", "0.2", "--no-recover"}, "stream-stopped");
    ASSERT_EQ(run->wait(), 0) << run->err();
    EXPECT_NE(run->out().find("hint:"), std::string::npos) << run->out();
    expectRecording(file("mic.wav"), 1000);
    // A single "start" shows that the loss led to no restart.
    EXPECT_EQ(received(), (std::vector<std::string>{"start", "stop", "quit"}));
}

// A stream lost in the first run, 2.2 s in, and what the restarts meet (FakeHelper.cpp): the
// commands sent, the lines printed, and files that stay aligned, their gaps filled with silence.
struct RecoveryCase {
    // Becomes the end of the test's name, so it may hold letters, digits and underscores only.
    const char* name;
    const char* scenario;
    // Passed as --seconds, and also the length expected of both files.
    double seconds;
    std::vector<std::string> commands;
    std::vector<std::string> lines;  // in what tavlo-record prints
    double micGap, systemGap;        // seconds of silence in each file
};

class RecordHostRecovery : public RecordHost, public ::testing::WithParamInterface<RecoveryCase> {};

// The samples that are not silence all have the channel's value; the silence, about gap seconds.
void expectFilledGap(const std::vector<std::int16_t>& samples, std::int16_t value, double gap) {
    const auto zeros = std::count(samples.begin(), samples.end(), 0);
    // Zeros and the channel's value must together account for the whole file, so a sample with any
    // other value, from noise or from the wrong channel, fails.
    EXPECT_EQ(zeros + std::count(samples.begin(), samples.end(), value),
              static_cast<std::ptrdiff_t>(samples.size()));
    // A gap of 2 s is 32000 zeros at 16000 samples a second, and the tolerance of 0.15 s allows
    // 2400 more or fewer.
    EXPECT_NEAR(static_cast<double>(zeros) / 16000, gap, 0.15);
}

TEST_P(RecordHostRecovery, RestartsAndKeepsTheFilesAligned) {
    const auto& c = GetParam();
    auto run = start({"--seconds", std::to_string(c.seconds)}, c.scenario);
    ASSERT_EQ(run->wait(), 0) << run->err();
    // The whole sequence is compared, so an extra or missing command fails; the printed lines
    // below are merely searched for, in no set order.
    EXPECT_EQ(received(), c.commands);
    for (const auto& line : c.lines) {
        EXPECT_NE(run->err().find(line), std::string::npos) << "wanted: " << line << "\n"
                                                            << run->err();
    }
    EXPECT_EQ(run->out().find("hint:"), std::string::npos) << run->out();

    const auto mic = readWav(file("mic.wav")), system = readWav(file("system.wav"));
    ASSERT_EQ(mic.problem, "");
    ASSERT_EQ(system.problem, "");
    // --seconds is wall time, gaps included; the two files line up by sample count.
    EXPECT_NEAR(mic.seconds(), c.seconds, 0.25);
    EXPECT_NEAR(system.seconds(), c.seconds, 0.25);
    // Two files that are each within 0.25 s of the wall time could still be 0.5 s apart, so their
    // alignment needs this tighter check of its own.
    EXPECT_NEAR(mic.seconds(), system.seconds(), 0.05);
    expectFilledGap(mic.samples, 1000, c.micGap);
    expectFilledGap(system.samples, -1000, c.systemGap);
}

// The commands show what became of each restart. One that failed leaves nothing to stop, so in the
// first case two "start" lines follow each other; one that answered and then lost a stream, or
// came back without system audio, is stopped before the next try. The times fit together: a loss
// at 2.2 s and a second restart about 2 s later leave some 0.8 s of the 5 s for audio after the
// gap.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, RecordHostRecovery,
    ::testing::Values(
        RecoveryCase{"ServerAwayForOneStart",
                     "server-restart",
                     5,
                     {"start", "stop", "start", "start", "stop", "quit"},
                     {"tavlo-record: lost the microphone; stopping the capture and starting it "
                      "again\n",
                      "tavlo-record: lost system audio; the restart under way brings it back too\n",
                      "tavlo-record: restart 1 failed; trying again in ",
                      ", at restart 2; silence fills the gap in both files\n",
                      "s of it silence where the channel was missing)"},
                     2.0,
                     2.0},
        RecoveryCase{"LostAgainAsItStarts",
                     "lost-as-it-starts",
                     5,
                     {"start", "stop", "start", "stop", "start", "stop", "quit"},
                     {"tavlo-record: lost system audio; stopping the capture and starting it "
                      "again\n",
                      "tavlo-record: lost system audio; starting the capture again once it has "
                      "answered\n",
                      ", at restart 1, and lost again at once\n",
                      ", at restart 2; silence fills the gap in both files\n"},
                     2.0,
                     2.0},
        RecoveryCase{"MicrophoneLost",
                     "mic-lost",
                     3,
                     {"start", "stop", "start", "stop", "quit"},
                     {"tavlo-record: lost the microphone; stopping the capture and starting it "
                      "again\n",
                      ", at restart 1; silence fills the gap in both files\n"},
                     0,
                     0},
        RecoveryCase{"BackWithoutSystemAudioThenWhole",
                     "partial-restart",
                     5,
                     {"start", "stop", "start", "stop", "start", "stop", "quit"},
                     {", at restart 1, without system audio; trying again in 2 s\n",
                      ", at restart 2; silence fills the gap in both files\n"},
                     0,
                     2.0}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

TEST_F(RecordHost, CtrlCWhileWaitingToRestartEndsCleanlyWithAlignedFiles) {
    auto run = start({}, "server-restart");
    ASSERT_TRUE(eventually([&] {
        return run->err().find("restart 1 failed") != std::string::npos;
    })) << run->err();
    run->signal(SIGINT);
    ASSERT_EQ(run->wait(), 0) << run->err();
    // No run is active while waiting: nothing to stop.
    EXPECT_EQ(received(), (std::vector<std::string>{"start", "stop", "start", "quit"}));
    const auto mic = readWav(file("mic.wav")), system = readWav(file("system.wav"));
    // The loss comes 2.2 s in, so the audio from before it must still be in the file.
    EXPECT_GT(mic.seconds(), 2.1);
    EXPECT_NEAR(mic.seconds(), system.seconds(), 0.05);
}

TEST_F(RecordHost, AStopForARestartThatIsNeverConfirmedEndsWithAMessage) {
    // 60 s is far beyond the 10 s limit on the answer, so the run must end by that limit and not
    // by its own length.
    auto run = start({"--seconds", "60"}, "deaf-after-loss");
    EXPECT_EQ(run->wait(), 1) << run->err();
    EXPECT_NE(run->err().find("tavlo-record: the helper did not confirm \"stop\" within 10 s\n"),
              std::string::npos)
        << run->err();
    // The first "stop" belongs to the restart; with no confirmation no new "start" may follow,
    // just a last "stop" and "quit".
    EXPECT_EQ(received(), (std::vector<std::string>{"start", "stop", "stop", "quit"}));
    // Demands the channel's value in every sample, so silence added after the loss would fail
    // here.
    expectRecording(file("mic.wav"), 1000);
}

TEST_F(RecordHost, WithoutRecoveryALostServerEndsTheChannelsAsItSays) {
    auto run = start({"--seconds", "3", "--no-recover"}, "server-restart");
    ASSERT_EQ(run->wait(), 0) << run->err();
    EXPECT_EQ(received(), (std::vector<std::string>{"start", "stop", "quit"}));
    EXPECT_NE(run->out().find("hint: the microphone has ended"), std::string::npos) << run->out();
    EXPECT_EQ(run->err().find("tavlo-record: lost"), std::string::npos) << run->err();
    for (const auto& [name, value] : {std::pair{"mic.wav", 1000}, {"system.wav", -1000}}) {
        expectRecording(file(name), static_cast<std::int16_t>(value));
        // The run lasts 3 s but the files end at the loss, since no silence is filled in without
        // recovery.
        EXPECT_NEAR(readWav(file(name)).seconds(), 2.2, 0.15) << name;
    }
}

// The real program: its own event texts, and a loss that may come before or after the answer.
TEST_F(RecordHost, AStreamThatStopsAfterEveryStartIsRestartedEveryTwoSeconds) {
    // Built directly because start() would put the fake helper in.
    auto run = std::make_unique<RecordRun>(
        TAVLO_RECORD_PATH,
        std::vector<std::string>{"--helper", SIM_HELPER_PATH, "--seconds", "5", "--json"},
        dir_.path());
    ASSERT_EQ(run->wait(), 0) << run->err();
    const std::string lost =
        R"({"detail":"system audio stream stopped: Entity killed","event":"error"})";
    std::vector<std::string> lines;
    int losses = 0;
    std::istringstream log(events());
    for (std::string line; std::getline(log, line);) {
        // A loss may be logged on either side of the answer to "start", so losses are counted
        // apart. What remains has one fixed order that can be compared whole.
        if (line == lost) {
            ++losses;
        } else {
            lines.push_back(line);
        }
    }
    // Starts at 0, 2 and 4 s, each lost at once; the recording ends before the fourth is due.
    EXPECT_EQ(losses, 3) << events();
    const std::string both = R"({"detail":"capturing mic=true system=true","event":"ready"})";
    const std::string stopped = R"({"detail":"stopped","event":"ready"})";
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"detail":"idle","event":"ready"})", both,
                                               stopped, both, stopped, both, stopped}))
        << events();
    const auto mic = readWav(file("mic.wav")), system = readWav(file("system.wav"));
    EXPECT_NEAR(mic.seconds(), 5, 0.25);
    EXPECT_NEAR(system.seconds(), 5, 0.25);
    // The microphone runs between restarts while system audio is lost at once, yet the files may
    // differ by no more than 0.02 s, or 320 samples.
    EXPECT_NEAR(mic.seconds(), system.seconds(), 0.02) << run->err();
}

TEST_F(RecordHost, EveryFailureEndsWithAMessageAndStatusOne) {
    struct Case {
        std::string scenario;
        std::vector<std::string> messages;
        bool recorded;  // the files hold the audio from before the failure
    };
    // "no-ready" and "ignore-quit" each wait out a 10 s limit in tavlo-record, so this test takes
    // more than 20 s.
    const Case cases[] = {
        {"exit-at-once", {"the helper ended before it was ready", "exited with status 4"}, false},
        {"die-at-start", {"the helper ended while starting", "exited with status 3"}, false},
        {"fatal",
         {"the helper reported: start failed: no audio source available",
          "permission_denied: microphone"},
         false},
        {"bad-channel", {"frame stream out of step at byte", "channel 7"}, true},
        {"zero-length", {"frame stream out of step", "an empty payload"}, true},
        {"odd-length", {"frame stream out of step", "an odd payload length 321"}, true},
        {"huge-length", {"frame stream out of step", "a payload length of"}, true},
        {"cut-frame", {"the frame stream ended inside a frame"}, true},
        {"no-ready", {"the helper was not ready within 10 s"}, false},
        {"ignore-quit", {"did not exit within 10 s after \"quit\"; killed it"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // A fresh folder for each case, so that a recording left by an earlier one cannot satisfy
        // the checks on the files.
        ScratchDir dir;
        auto run = std::make_unique<RecordRun>(
            TAVLO_RECORD_PATH,
            std::vector<std::string>{"--helper", FAKE_HELPER_PATH, "--seconds", "0.3"}, dir.path(),
            std::vector<std::string>{"FAKE_HELPER=" + c.scenario});
        EXPECT_EQ(run->wait(), 1) << run->err();
        // Joined because a message may be printed on either stream.
        const std::string text = run->out() + run->err();
        for (const auto& message : c.messages) {
            EXPECT_NE(text.find(message), std::string::npos) << "wanted: " << message << "\n"
                                                             << text;
        }
        for (const char* name : {"mic.wav", "system.wav"}) {
            const auto wav = readWav((dir.path() / name).string());
            // Checked for the cases without audio too: a failed session must still leave files
            // that can be read.
            EXPECT_EQ(wav.problem, "");
            if (c.recorded && std::string(name) == "mic.wav") {
                EXPECT_FALSE(wav.samples.empty());
            }
        }
    }
}

TEST_F(RecordHost, AHelperThatCannotStartIsReported) {
    auto run = std::make_unique<RecordRun>(
        TAVLO_RECORD_PATH, std::vector<std::string>{"--helper", "/nonexistent/TavloDodurod"},
        dir_.path());
    EXPECT_EQ(run->wait(), 1);
    EXPECT_NE(run->err().find("cannot start /nonexistent/TavloDodurod"), std::string::npos)
        << run->err();
}

TEST_F(RecordHost, AnOutputFolderThatCannotBeMadeIsReported) {
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // run starts. A regular file in the path makes creating "plain/sub" fail.
    std::ofstream(file("plain")) << "a file, not a folder";
    auto run = start({"--out", "plain/sub"});
    EXPECT_EQ(run->wait(), 1);
    EXPECT_NE(run->err().find("cannot create plain/sub"), std::string::npos) << run->err();
    EXPECT_EQ(received().size(), 0u) << "the helper is not started";
}

TEST_F(RecordHost, OptionErrorsExitWithStatusTwoAndAMessage) {
    // In order: an unknown option, a duration of zero, an option without its value, a stray
    // argument, and two options that exclude each other.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--seconds", "0"}, {"--mic"}, {"extra"}, {"--list", "--seconds", "1"}};
    for (const auto& args : cases) {
        auto run = std::make_unique<RecordRun>(TAVLO_RECORD_PATH, args, dir_.path());
        EXPECT_EQ(run->wait(), 2) << args.front();
        EXPECT_TRUE(run->err().starts_with("tavlo-record: ")) << run->err();
        EXPECT_NE(run->err().find("Try 'tavlo-record --help'."), std::string::npos) << run->err();
    }
    auto help = std::make_unique<RecordRun>(TAVLO_RECORD_PATH, std::vector<std::string>{"--help"},
                                            dir_.path());
    // Asking for help is no error: the status is 0 and the text goes to standard output, while the
    // messages above go to standard error.
    EXPECT_EQ(help->wait(), 0);
    EXPECT_TRUE(help->out().starts_with("Usage: tavlo-record [OPTIONS]")) << help->out();
}

}  // namespace
}  // namespace tavlo::test
