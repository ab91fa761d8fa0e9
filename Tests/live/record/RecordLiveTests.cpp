// tavlo-record with the real helper against a private PulseAudio: a fake microphone and a player
// with known tones go into mic.wav and system.wav, whole and at the right length.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <span>
#include <sstream>

#include "live/LiveServer.hpp"
#include "support/RecordRun.hpp"
#include "support/Tones.hpp"
#include "support/WavFile.hpp"

#ifndef TAVLO_RECORD_PATH
#error "TAVLO_RECORD_PATH must name tavlo-record"
#endif

namespace tavlo::test {
namespace {

// The samples hold the tone at hz, clearly above the fixture's other tones.
void expectToneIn(std::span<const std::int16_t> body, double hz) {
    EXPECT_NEAR(tones::dominantFrequency(body, 16000), hz, 10);
    for (const double other : {440.0, 660.0, 1000.0}) {
        if (other != hz) {
            EXPECT_GT(tones::toneDb(body, 16000, hz), tones::toneDb(body, 16000, other) + 20)
                << other << " Hz leaks in";
        }
    }
}

// The file holds the tone at hz and lasts between minSeconds and maxSeconds.
void expectTone(const std::string& path, double hz, double minSeconds, double maxSeconds) {
    SCOPED_TRACE(path);
    const auto wav = readWav(path);
    ASSERT_EQ(wav.problem, "");
    EXPECT_GE(wav.seconds(), minSeconds);
    EXPECT_LE(wav.seconds(), maxSeconds);
    ASSERT_GT(wav.samples.size(), 8000u);
    // Skip the first quarter second, where a stream may still be settling.
    expectToneIn(std::span(wav.samples).subspan(4000), hz);
}

// tavlo-record inherits the environment that points it at the private server.
class RecordLive : public LiveServer {
  protected:
    void SetUp() override {
        LiveServer::SetUp();
        if (HasFatalFailure()) return;
        out_ = scratch_.path() / "out";
        ASSERT_NO_THROW(server().play("Demo Player", "org.example.demo", 1000));
    }

    std::unique_ptr<RecordRun> record(std::vector<std::string> args) {
        args.insert(args.end(), {"--out", out_.string()});
        return std::make_unique<RecordRun>(TAVLO_RECORD_PATH, args, scratch_.path());
    }

    std::string file(const char* name) const { return (out_ / name).string(); }

    ScratchDir scratch_;
    std::filesystem::path out_;
};

TEST_F(RecordLive, EachFileHoldsItsSourcesToneForTheTimeRecorded) {
    struct Case {
        std::vector<std::string> choice;
        double micHz;
    };
    const Case cases[] = {
        {{}, 440},  // default microphone, all system audio
        {{"--mic", "fake_mic_b", "--app", "org.example.demo"}, 660},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.micHz);
        auto args = c.choice;
        args.insert(args.end(), {"--seconds", "3"});
        // No --helper: it is found in the build tree next to tavlo-record.
        auto run = record(args);
        ASSERT_EQ(run->wait(), 0) << run->out() << run->err();
        EXPECT_NE(run->out().find("ready: capturing mic=true system=true"), std::string::npos)
            << run->out();
        expectTone(file("mic.wav"), c.micHz, 2.5, 3.7);
        expectTone(file("system.wav"), 1000, 2.5, 3.7);
        // Both files end at the moment of "stop".
        EXPECT_NEAR(readWav(file("mic.wav")).seconds(), readWav(file("system.wav")).seconds(),
                    0.02);
        EXPECT_NE(readText(out_ / "events.jsonl").find(R"({"detail":"stopped","event":"ready"})"),
                  std::string::npos);
    }
}

TEST_F(RecordLive, AnInterruptedRecordingLeavesValidFiles) {
    auto run = record({});
    // Wait for a second of microphone audio on disk, then press Ctrl-C.
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(file("mic.wav"), ec) > 44 + 32000 && !ec;
    })) << run->err();
    run->signal(SIGINT);
    ASSERT_EQ(run->wait(), 0) << run->out() << run->err();
    expectTone(file("mic.wav"), 440, 1.0, 30);
    expectTone(file("system.wav"), 1000, 0.5, 30);
}

TEST_F(RecordLive, ARestartedServerIsRecoveredByItselfWithTheFilesAligned) {
    constexpr double seconds = 14;
    auto run = record({"--seconds", "14"});
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(file("system.wav"), ec) > 44 + 32000 && !ec;
    })) << run->err();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(server().restart());
    ASSERT_NO_THROW(server().play("Demo Player", "org.example.demo", 1000));
    const std::chrono::duration<double> away = std::chrono::steady_clock::now() - killed;

    ASSERT_EQ(run->wait(), 0) << run->out() << run->err();
    const auto err = run->err();
    EXPECT_NE(run->out().find("error: system audio stream stopped: "), std::string::npos)
        << run->out();
    const auto back = err.find("tavlo-record: capture back after ");
    ASSERT_NE(back, std::string::npos) << err;
    EXPECT_NE(err.find("; silence fills the gap in both files\n", back), std::string::npos) << err;
    // What it did, for the record of how long recovery takes on each server.
    std::cout << "server back after " << away.count() << " s\n";
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("tavlo-record: ")) std::cout << "  " << line << "\n";
    }

    const auto mic = readWav(file("mic.wav")), system = readWav(file("system.wav"));
    ASSERT_EQ(mic.problem, "");
    ASSERT_EQ(system.problem, "");
    std::cout << "mic.wav " << mic.seconds() << " s, system.wav " << system.seconds() << " s\n";
    // Wall time, the gap included; and the two files line up by sample count (unfilled, they
    // would be seconds apart). Each file is filled up to where the new run began, however late
    // its first frame comes.
    EXPECT_NEAR(mic.seconds(), seconds, 0.05);
    EXPECT_NEAR(system.seconds(), seconds, 0.05);
    EXPECT_NEAR(mic.seconds(), system.seconds(), 0.02);
    // Each source's tone is back for the last seconds.
    for (const auto& [wav, hz] : {std::pair{&mic, 440.0}, {&system, 1000.0}}) {
        SCOPED_TRACE(hz);
        ASSERT_GT(wav->samples.size(), 48000u);
        expectToneIn(std::span(wav->samples).last(48000), hz);
    }
}

TEST_F(RecordLive, ListShowsTheFixturesDevicesAndPlayer) {
    auto list = std::make_unique<RecordRun>(TAVLO_RECORD_PATH, std::vector<std::string>{"--list"},
                                            scratch_.path());
    ASSERT_EQ(list->wait(), 0) << list->err();
    for (const char* text :
         {"fake_mic_a", "Fake Mic A", "fake_mic_b", "org.example.demo", "Demo Player"}) {
        EXPECT_NE(list->out().find(text), std::string::npos) << text << "\n" << list->out();
    }
}

}  // namespace
}  // namespace tavlo::test
