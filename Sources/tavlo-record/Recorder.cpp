/*
 * Drives a helper process through one session and turns its two output streams into WAV files, an
 * event log and console output. run() opens the files, starts the helper, waits for its idle
 * answer, lists or records, then shuts down. pump() is the loop beneath these waits: it runs the
 * timers, polls the signal pipe and the helper's descriptors, and passes the bytes on to
 * readFrames() and readEvents(). Events set the flags that the waiting predicates test and feed
 * recovery_, whose decision perform() sends back as a command. finishing_ cuts that feedback, and
 * failure_ both keeps the first error and ends the recording.
 */
#include "Recorder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "EventPrinter.hpp"

namespace tavlo::record {

namespace {

using namespace std::chrono_literals;

// How long each answer of the helper may take before we give up on it.
constexpr auto readyTimeout = 10s;
constexpr auto startTimeout = 20s;
constexpr auto listTimeout = 10s;
constexpr auto stopTimeout = 10s;
constexpr auto exitTimeout = 10s;
constexpr auto meterPeriod = 100ms;
constexpr auto meterHold = 500ms;  // a channel's last level stays up between its frames
constexpr auto headerPeriod = 1s;  // how much audio an unclean end can cost at most
// 1 MiB: a longer run of bytes without a line feed is handed on as a line, so the buffer cannot
// grow without bound.
constexpr std::size_t maxEventLine = 1 << 20;

// SIGINT and SIGTERM arrive as bytes on this pipe, so poll() sees them with everything else.
int signalPipe[2] = {-1, -1};

// Limited to write(), which is allowed in a signal handler. errno is put back because the signal
// may land between a failed call and the code that checks it. The pipe is non-blocking, so a full
// one drops the byte instead of hanging here.
extern "C" void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void installSignals() {
    // The pipe is made once per process and reused. If that fails, the default signal actions
    // stay, and poll() skips the descriptor of -1.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A helper that died must not kill us on our next command; the write reports EPIPE instead.
    ::signal(SIGPIPE, SIG_IGN);
}

// The pipe stays open and SIGPIPE stays ignored; Ctrl-C merely gets its default effect back.
void restoreSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

// Matches from the start of the detail, so "capturing" does not match "already capturing"; callers
// that accept both must test both.
bool isReady(const Event& e, std::string_view detailPrefix) {
    return e.name() == "ready" && e.value("detail").starts_with(detailPrefix);
}

}  // namespace

// The demuxer's callback holds this, so the object must stay where it was built. recovery_ reads
// options_, not the moved-from parameter, which works because options_ is declared before it.
Recorder::Recorder(Options options, std::string helperPath)
    : options_(std::move(options)),
      helperPath_(std::move(helperPath)),
      demuxer_([this](std::uint8_t channel, std::span<const std::byte> payload) {
          onFrame(channel, payload);
      }),
      recovery_(options_.recover) {}

Recorder::~Recorder() {
    restoreSignals();
    // The log is closed here rather than in finishFiles() because shutDown() can still deliver
    // event lines.
    if (eventLog_) std::fclose(eventLog_);
}

int Recorder::run() {
    installSignals();
    // Files come before the helper, so an unusable output directory ends the run without starting
    // a process.
    if (!options_.list && !openFiles()) return 1;
    if (!helper_.start(helperPath_)) {
        say("tavlo-record: " + helper_.error() + "\n");
        finishFiles();
        return 1;
    }

    // readyIdle_ is set by the event handlers that run inside pump().
    const auto idle = [&] { return readyIdle_; };
    const auto ready = pump(Clock::now() + readyTimeout, idle, true);
    if (ready == Wake::deadline) {
        fail("the helper was not ready within " + std::to_string(readyTimeout.count()) + " s");
    } else if (ready == Wake::helperGone) {
        fail("the helper ended before it was ready");
    } else if (ready == Wake::interrupted) {
        interruptedEarly_ = true;
    } else if (options_.list) {
        list();
    } else {
        record();
    }

    // Every outcome after a successful start passes through here. The files are closed afterwards
    // because shutDown() still reads frames into them.
    shutDown();
    const bool filesOk = finishFiles();
    // A failure outranks an interruption: 1 wins over 130. Ctrl-C during the recording itself sets
    // neither flag and is a normal end with status 0.
    if (!failure_.empty() || !filesOk) return 1;
    if (interruptedEarly_) {
        say("tavlo-record: interrupted before the helper answered\n");
        return 130;
    }
    return 0;
}

bool Recorder::openFiles() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(options_.out, ec);
    if (ec) {
        say("tavlo-record: cannot create " + options_.out + ": " + ec.message() + "\n");
        return false;
    }
    for (Channel* c : {&mic_, &system_}) {
        if (!c->wav.open((fs::path(options_.out) / c->file).string())) {
            say("tavlo-record: " + c->wav.error() + "\n");
            return false;
        }
    }
    const auto logPath = (fs::path(options_.out) / "events.jsonl").string();
    // The "e" sets close-on-exec, so a program executed later does not inherit the log.
    eventLog_ = std::fopen(logPath.c_str(), "we");
    if (!eventLog_) {
        say("tavlo-record: cannot create " + logPath + ": " + std::strerror(errno) + "\n");
        return false;
    }
    return true;
}

void Recorder::list() {
    helper_.send("devices");
    helper_.send("audiosources");
    // Both commands are already sent, so the answers may come in either order; onListEvent() fills
    // the two optionals.
    const auto listed = [&] { return devices_ && sources_; };
    auto answer = pump(Clock::now() + listTimeout, listed, true);
    // An empty list does not say whether the server had nothing or could not be asked; a
    // priming run asks it again and reports why it failed.
    if (answer == Wake::done && (isEmptyList(*devices_) || isEmptyList(*sources_))) {
        helper_.send("primescreen");
        answer = pump(Clock::now() + listTimeout, [&] { return prime_.has_value(); }, true);
        if (answer == Wake::deadline) answer = Wake::done;  // the lists stand without a reason
    }
    if (answer == Wake::interrupted) {
        interruptedEarly_ = true;
    } else if (answer == Wake::deadline) {
        fail("the helper did not answer \"devices\" and \"audiosources\" within " +
             std::to_string(listTimeout.count()) + " s");
    } else if (answer == Wake::helperGone) {
        fail("the helper ended while listing");
    }
    if (answer != Wake::done) return;

    std::string out;
    if (options_.json) {
        // The raw lines go out in order of arrival, including the priming answer if there was one.
        for (const auto& line : listLines_) out += line + "\n";
    } else {
        const Event* prime = prime_ ? &*prime_ : nullptr;
        out = describeList(*devices_, whyEmpty(*devices_, prime)) + "\n" +
              describeList(*sources_, whyEmpty(*sources_, prime));
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// Waits for the first "capturing", then records until the time is up, Ctrl-C, a failure or the end
// of the helper. The helper's run is left active; shutDown() stops it.
void Recorder::record() {
    const std::string command = startCommand(options_);
    helper_.send(command);
    // Lets shutDown() send "stop" even when this start was never answered.
    startPending_ = true;
    // A "fatal" before the first capture becomes a failure in onEventLine(), so the wait must end
    // on failure_ too, or it would last until the deadline.
    const auto answered = [&] { return captured_ || !failure_.empty(); };
    const auto answer = pump(Clock::now() + startTimeout, answered, true);
    if (answer == Wake::interrupted) {
        interruptedEarly_ = true;
    } else if (answer == Wake::deadline) {
        fail("the helper did not answer \"" + command + "\" within " +
             std::to_string(startTimeout.count()) + " s");
    } else if (answer == Wake::helperGone) {
        fail("the helper ended while starting");
    }
    if (answer != Wake::done || !failure_.empty()) return;

    // The requested seconds count from the helper's answer, so a slow start does not shorten the
    // recording.
    recordingSince_ = Clock::now();
    const auto end = options_.seconds
                         ? recordingSince_ + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*options_.seconds))
                         : Clock::time_point::max();
    char what[64];
    if (options_.seconds) {
        std::snprintf(what, sizeof what, "recording for %g s (Ctrl-C stops early)\n",
                      *options_.seconds);
    } else {
        std::snprintf(what, sizeof what, "recording until Ctrl-C\n");
    }
    say(what);
    meterOn_ = ::isatty(2) == 1;
    nextMeter_ = recordingSince_;
    nextHeaderUpdate_ = recordingSince_ + headerPeriod;

    // fail() has already printed its message when this ends the pump. Deadline and interrupt are
    // the ordinary ends, which leaves helperGone as the one result to report.
    const auto failed = [&] { return !failure_.empty(); };
    if (pump(end, failed, true) == Wake::helperGone) {
        fail("the helper ended during the recording");
    }
    // A channel still missing gets silence up to here, so that both files end together.
    finishing_ = true;
    // One time for both channels, so that their padding reaches the same instant.
    const auto now = Clock::now();
    addSilence(mic_, recovery_.finish(now, Recovery::mic));
    addSilence(system_, recovery_.finish(now, Recovery::system));
    // Must come before shutDown(), whose pump() would otherwise draw the meter again.
    meterOn_ = false;
    clearMeter();
}

// Ends the helper in steps: "stop", "quit", closed pipes, kill. The waits do not stop on
// interrupts, since a Ctrl-C that ended the recording is still counted and would cut them short.
void Recorder::shutDown() {
    finishing_ = true;
    if (!helperGone()) {
        const bool wasActive = runActive_;
        // A start without an answer may still become a run, so it gets a "stop" as well, but only
        // a run known to be active is waited for.
        if (runActive_ || startPending_) helper_.send("stop");
        const auto stopped = [&] { return !runActive_; };
        if (wasActive && pump(Clock::now() + stopTimeout, stopped, false) == Wake::deadline) {
            say("tavlo-record: the helper did not confirm \"stop\" within " +
                std::to_string(stopTimeout.count()) + " s\n");
        }
        helper_.send("quit");
        helper_.closeInput();
        const auto never = [] { return false; };  // the wait ends when the helper is gone
        if (pump(Clock::now() + exitTimeout, never, false) == Wake::deadline) {
            fail("the helper did not exit within " + std::to_string(exitTimeout.count()) +
                 " s after \"quit\"; killed it");
            helper_.kill();
        }
    }
    helper_.closeInput();
    helper_.closeOutput();
    helper_.closeEvents();
    // Closed pipes do not prove that the process has ended, so its exit is awaited separately,
    // with a kill and a second wait if it lingers.
    auto status = helper_.waitForExit(Clock::now() + 2s);
    if (!status) {
        helper_.kill();
        status = helper_.waitForExit(Clock::now() + 2s);
    }
    if (status && !helper_.exitedCleanly()) {
        if (failure_.empty()) {
            fail("the helper " + *status);
        } else {
            // fail() keeps the first message and would drop this one, so the exit status is
            // printed directly.
            say("tavlo-record: the helper " + *status + "\n");
        }
    }

    // A last line without a line feed is still in the buffer and is handled now that no more input
    // can come.
    if (!eventBuffer_.empty()) onEventLine(std::exchange(eventBuffer_, {}));
    // Out of step, the demuxer has already reported its error, and leftover bytes say nothing new.
    if (demuxer_.pendingBytes() > 0 && !demuxer_.outOfStep()) {
        fail("the frame stream ended inside a frame (" + std::to_string(demuxer_.pendingBytes()) +
             " bytes cut off)");
    }
}

bool Recorder::finishFiles() {
    if (options_.list) return true;
    bool ok = true;
    for (Channel* c : {&mic_, &system_}) {
        if (!c->wav.isOpen()) continue;
        if (!c->wav.close()) {
            say("tavlo-record: " + c->wav.error() + "\n");
            ok = false;
        }
    }
    // Without a capture there is nothing to sum up, so the file lines below are left out.
    if (!ok || !captured_) return ok;
    char line[512];
    namespace fs = std::filesystem;
    const auto dir = fs::absolute(options_.out).lexically_normal();
    for (const auto& [c, channel] :
         {std::pair{&mic_, Recovery::mic}, {&system_, Recovery::system}}) {
        std::snprintf(line, sizeof line, "%-12s %8.2f s  %s", c->file, c->wav.seconds(),
                      (dir / c->file).c_str());
        std::string text = line;
        if (const auto silence = recovery_.silence(channel)) {
            std::snprintf(line, sizeof line,
                          "  (%.2f s of it silence where the channel was missing)",
                          static_cast<double>(silence) / WavWriter::sampleRate);
            text += line;
        }
        say(text + "\n");
    }
    std::snprintf(line, sizeof line, "%-12s %10s  %s\n", "events.jsonl", "",
                  (dir / "events.jsonl").c_str());
    say(line);
    return ok;
}

// Each round checks the ends, runs the timers, sleeps until the next thing is due and reads what
// arrived. done() is tested first, so an answer that comes together with the helper's end still
// counts as done.
Recorder::Wake Recorder::pump(Clock::time_point deadline, const std::function<bool()>& done,
                              bool stopOnInterrupt) {
    for (;;) {
        if (done()) return Wake::done;
        if (helperGone()) return Wake::helperGone;
        if (stopOnInterrupt && interrupts_ > 0) return Wake::interrupted;
        const auto now = Clock::now();
        if (now >= deadline) return Wake::deadline;
        tick(now);

        // Sleep until the earliest of the deadline, the meter, the header update and the
        // recovery's next step.
        auto wakeAt = deadline;
        if (meterOn_) wakeAt = std::min(wakeAt, nextMeter_);
        if (captured_) wakeAt = std::min(wakeAt, nextHeaderUpdate_);
        if (captured_ && !finishing_) {
            if (const auto due = recovery_.nextTick()) wakeAt = std::min(wakeAt, *due);
        }
        // Rounded up: 0.4 ms becomes 1 ms. Rounding down would give 0 and spin until the time is
        // reached.
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();

        // A closed descriptor is negative here, and poll() ignores such entries.
        pollfd fds[] = {{signalPipe[0], POLLIN, 0},
                        {helper_.outputFd(), POLLIN, 0},
                        {helper_.eventFd(), POLLIN, 0}};
        // The clamp turns an overdue time into 0, since a negative timeout would wait forever, and
        // keeps the far-off deadline of an open-ended recording within int. After an error such as
        // EINTR, revents mean nothing, so the round starts over.
        if (::poll(fds, 3, static_cast<int>(std::clamp<long long>(waitMs, 0, 1000))) < 0) continue;

        if (fds[0].revents) {
            char bytes[16];
            while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
                // The count runs over the whole session. If Ctrl-C ended the recording, one more
                // during shutdown kills the helper; if the time ran out, it takes two.
                if (++interrupts_ >= 2 && !stopOnInterrupt) {
                    say("tavlo-record: interrupted again; killing the helper\n");
                    helper_.kill();
                }
            }
        }
        // Any set bit leads to a read, because a hang-up can arrive without POLLIN and the read is
        // what finds the end of the stream. Frames go first, so audio already waiting is stored
        // before an event changes the recovery's state.
        if (fds[1].revents) readFrames();
        if (fds[2].revents) readEvents();
    }
}

// Reads until the pipe is empty, which relies on a non-blocking descriptor. onEventLine() also
// calls it, perhaps after the output was closed; read() then fails with EBADF and takes the same
// exit as the end of the stream.
void Recorder::readFrames() {
    std::byte buffer[65536];
    for (;;) {
        const ssize_t n = ::read(helper_.outputFd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            // This makes outputFd() negative, one half of what helperGone() tests.
            helper_.closeOutput();
            return;
        }
        // After a bad header nothing more can be read as frames; keep draining so that the
        // helper never blocks on a full pipe while we stop it.
        if (!demuxer_.outOfStep() &&
            !demuxer_.feed(std::span(buffer, static_cast<std::size_t>(n)))) {
            fail(demuxer_.error());
        }
    }
}

void Recorder::readEvents() {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(helper_.eventFd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            helper_.closeEvents();
            return;
        }
        eventBuffer_.append(buffer, static_cast<std::size_t>(n));
        // Bytes after the last line feed wait for the next read: from "ab\ncd", "ab" is handled
        // now and "cd" stays in the buffer.
        std::size_t start = 0;
        for (std::size_t end; (end = eventBuffer_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            onEventLine(eventBuffer_.substr(start, end - start));
        }
        eventBuffer_.erase(0, start);
        if (eventBuffer_.size() > maxEventLine) onEventLine(std::exchange(eventBuffer_, {}));
    }
}

// Logs the line, prints it, then acts on it. The raw line is logged before parsing, so unreadable
// lines are kept too, and flushed at once so that a sudden end loses little.
void Recorder::onEventLine(const std::string& line) {
    if (eventLog_) {
        std::fputs(line.c_str(), eventLog_);
        std::fputc('\n', eventLog_);
        std::fflush(eventLog_);
    }
    const auto event = parseEvent(line);
    if (options_.list) {
        onListEvent(line, event);
        return;
    }
    clearMeter();
    if (options_.json) {
        std::fputs((line + "\n").c_str(), stdout);
    } else {
        // When we restart by ourselves, our own lines say so instead of the hints.
        std::fputs(
            (event ? describeEvent(*event, !options_.recover) : "helper: " + printable(line) + "\n")
                .c_str(),
            stdout);
    }
    std::fflush(stdout);
    if (!event) return;

    const auto now = Clock::now();
    const std::string detail = event->value("detail");
    if (isReady(*event, "idle")) readyIdle_ = true;
    // "already capturing" also proves that a run exists, but the channel flags are taken from
    // "capturing" alone and otherwise keep their last values.
    if (isReady(*event, "capturing") || isReady(*event, "already capturing")) {
        runActive_ = true;
        startPending_ = false;
        if (isReady(*event, "capturing")) {
            micOn_ = detail.find("mic=true") != std::string::npos;
            systemOn_ = detail.find("system=true") != std::string::npos;
        }
        if (!captured_) {
            captured_ = true;
            // The first answer begins the recording; later ones belong to restarts. While
            // finishing, neither reaches recovery_, so a late answer cannot trigger new commands.
            if (!finishing_) perform(recovery_.begin(now, micOn_, systemOn_));
        } else if (!finishing_) {
            perform(recovery_.capturing(now, micOn_, systemOn_));
        }
    }
    if (isReady(*event, "stopped")) {
        runActive_ = false;
        if (!finishing_) {
            // The old run's last frame goes in before a new run can begin.
            readFrames();
            perform(recovery_.stopped(now));
        }
    }
    if (event->name() == "fatal") {
        startPending_ = false;
        // Before the first capture this ends the session with an error; later it is a failed
        // restart that recovery_ may try again.
        if (!captured_) {
            fail("the helper reported: " + printable(detail));
        } else if (!finishing_) {
            perform(recovery_.startFailed(now));
        }
    }
    if (event->name() == "error" && !finishing_) {
        // Errors that name no stopped stream are just logged and printed.
        if (const auto channel = Recovery::stoppedChannel(detail)) {
            perform(recovery_.streamStopped(now, *channel));
        }
    }
}

void Recorder::onListEvent(const std::string& line, const std::optional<Event>& event) {
    if (!event) return;
    const std::string name = event->name();
    if (isReady(*event, "idle")) readyIdle_ = true;
    auto* answer = name == "devices"        ? &devices_
                   : name == "audiosources" ? &sources_
                   : name == "screenprime"  ? &prime_
                                            : nullptr;
    // The newest answer of a kind replaces the earlier one, while listLines_ keeps them both for
    // --json.
    if (answer) {
        *answer = event;
        listLines_.push_back(line);
    } else if (name == "fatal" || name == "error") {
        say("tavlo-record: " + describeEvent(*event, false));
    }
}

// Must wrap each recovery_ call that returns a decision: a dropped result would leave recovery_
// waiting for an answer to a command never sent, and its messages unprinted.
void Recorder::perform(Recovery::Send send) {
    if (send == Recovery::Send::stop) helper_.send("stop");
    if (send == Recovery::Send::start) {
        helper_.send(startCommand(options_));
        startPending_ = true;
    }
    for (const auto& message : recovery_.takeMessages()) say(message + "\n");
}

void Recorder::addSilence(Channel& c, std::uint64_t samples) {
    if (samples > 0 && !c.wav.appendSilence(samples)) fail(c.wav.error());
}

// Any channel number other than the microphone's counts as system audio. The silence owed is
// written before the payload, so that the sound lands at its proper time in the file.
void Recorder::onFrame(std::uint8_t channel, std::span<const std::byte> payload) {
    const bool mic = channel == FrameDemuxer::micChannel;
    Channel& c = mic ? mic_ : system_;
    // Two bytes make one sample: a payload of 960 bytes is 480 samples.
    addSilence(c, recovery_.frame(Clock::now(), mic ? Recovery::mic : Recovery::system,
                                  payload.size() / 2));
    c.meter.add(payload);
    // Comparing before and after makes the message appear once, at the frame that fills the file.
    const bool wasFull = c.wav.full();
    if (!c.wav.append(payload)) fail(c.wav.error());
    if (c.wav.full() && !wasFull) say(std::string("tavlo-record: ") + c.file + " is full\n");
}

// Runs once per pump() round, so lateness is checked against now rather than assumed. The two
// timeouts cover restarts; record() has its own deadline for the first start.
void Recorder::tick(Clock::time_point now) {
    if (captured_ && !finishing_) {
        perform(recovery_.tick(now));
        const auto waited = now - recovery_.phaseSince();
        if (recovery_.phase() == Recovery::Phase::stopping && waited > stopTimeout) {
            fail("the helper did not confirm \"stop\" within " +
                 std::to_string(stopTimeout.count()) + " s");
        } else if (recovery_.phase() == Recovery::Phase::starting && waited > startTimeout) {
            fail("the helper did not answer \"" + startCommand(options_) + "\" within " +
                 std::to_string(startTimeout.count()) + " s");
        }
    }
    if (captured_ && now >= nextHeaderUpdate_) {
        for (Channel* c : {&mic_, &system_}) {
            if (!c->wav.updateHeader()) fail(c->wav.error());
        }
        // Counted from now, not from the missed time, so a delay does not cause a burst of
        // catch-up updates.
        nextHeaderUpdate_ = now + headerPeriod;
    }
    if (meterOn_ && now >= nextMeter_) {
        drawMeter(now);
        nextMeter_ = now + meterPeriod;
    }
}

// Keeps and prints the first failure; later ones are usually its consequences. A non-empty
// failure_ also ends the recording and makes the exit status 1.
void Recorder::fail(const std::string& message) {
    if (!failure_.empty()) return;
    failure_ = message;
    say("tavlo-record: " + message + "\n");
}

// stdout is flushed before stderr is written, so that the two keep their order on a shared
// terminal.
void Recorder::say(const std::string& text) {
    clearMeter();
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void Recorder::clearMeter() {
    if (!meterShown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    meterShown_ = false;
}

void Recorder::drawMeter(Clock::time_point now) {
    for (Channel* c : {&mic_, &system_}) {
        if (const auto db = c->meter.take()) {
            c->shownDb = db;
            c->shownAt = now;
        } else if (now - c->shownAt > meterHold) {
            c->shownDb.reset();
        }
    }
    const double seconds = std::chrono::duration<double>(now - recordingSince_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "  %6.1f s", seconds);
    // Back to the line's start, draw, and clear what a longer earlier line left.
    std::fprintf(stderr, "\r%s  %s%s\033[K", meterField("mic", mic_.shownDb).c_str(),
                 meterField("system", system_.shownDb).c_str(), elapsed);
    std::fflush(stderr);
    meterShown_ = true;
}

}  // namespace tavlo::record
