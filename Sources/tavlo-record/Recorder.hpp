#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Event.hpp"
#include "FrameDemuxer.hpp"
#include "HelperProcess.hpp"
#include "LevelMeter.hpp"
#include "Options.hpp"
#include "Recovery.hpp"
#include "WavWriter.hpp"

namespace tavlo::record {

// One session with the helper, as a host runs it: start the helper, wait for "ready" "idle",
// list or record, then "stop" and "quit". Everything runs on one thread around poll(), and
// every wait has a deadline.
class Recorder {
  public:
    Recorder(Options options, std::string helperPath);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The exit status: 0 done as asked, 1 failed, 130 interrupted before recording.
    int run();

  private:
    using Clock = std::chrono::steady_clock;
    enum class Wake { done, deadline, helperGone, interrupted };

    struct Channel {
        const char* file;
        WavWriter wav;
        LevelMeter meter;
        std::optional<double> shownDb;
        Clock::time_point shownAt;
    };

    bool openFiles();
    void list();
    void record();
    void shutDown();
    bool finishFiles();

    // Reads the helper's output and our signals until done() holds or something else happens.
    Wake pump(Clock::time_point deadline, const std::function<bool()>& done, bool stopOnInterrupt);
    void readEvents();
    void readFrames();
    void onEventLine(const std::string& line);
    // In --list, stdout carries the lists alone: the answers are kept for list() to print.
    void onListEvent(const std::string& line, const std::optional<Event>& event);
    void onFrame(std::uint8_t channel, std::span<const std::byte> payload);
    // Sends what recovery_ decided and prints what it says.
    void perform(Recovery::Send send);
    void addSilence(Channel& c, std::uint64_t samples);
    void tick(Clock::time_point now);
    bool helperGone() const { return helper_.outputFd() < 0 && helper_.eventFd() < 0; }
    void fail(const std::string& message);

    // Our own messages go to stderr, above the meter line.
    void say(const std::string& text);
    void clearMeter();
    void drawMeter(Clock::time_point now);

    Options options_;
    std::string helperPath_;
    HelperProcess helper_;
    FrameDemuxer demuxer_;
    Channel mic_{"mic.wav", {}, {}, {}, {}};
    Channel system_{"system.wav", {}, {}, {}, {}};
    std::FILE* eventLog_ = nullptr;
    std::string eventBuffer_;

    Recovery recovery_;
    bool readyIdle_ = false;
    bool captured_ = false;                  // the recording's start answered "capturing"
    bool runActive_ = false;                 // the helper has a run that "stop" ends
    bool startPending_ = false;              // a "start" not answered yet
    bool finishing_ = false;                 // no more restarts: the recording is ending
    bool micOn_ = false, systemOn_ = false;  // the last "capturing" answer
    // The answers --list prints, kept until all are in: the lists, and the priming run that
    // tells an empty list's reason.
    std::optional<Event> devices_, sources_, prime_;
    std::vector<std::string> listLines_;  // as they came, for --json
    int interrupts_ = 0;
    bool interruptedEarly_ = false;
    std::string failure_;

    bool meterOn_ = false;
    bool meterShown_ = false;
    Clock::time_point recordingSince_;
    Clock::time_point nextMeter_;
    Clock::time_point nextHeaderUpdate_;
};

}  // namespace tavlo::record
