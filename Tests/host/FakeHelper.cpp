// A stand-in for TavloDodurod that tavlo-record's tests drive: it speaks the protocol, writes a
// 10 ms frame per channel every 10 ms while capturing (microphone samples all 1000, system
// audio all -1000), and misbehaves as the scenario in FAKE_HELPER asks. It reports every line
// it receives as an event "received", so that a test can check what the host sent.
//
// The scenarios of a lost stream let the first run lose it after lossAfterFrames frames; what
// each later "start" does is in restartOutcome().
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set once at the start of main(); while it is empty, the helper behaves well.
std::string scenario;

// A pipe may take only part of a write, and a frame sent in part would put the host out of step
// with the stream.
void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Events are text lines on stderr and frames are binary on stdout, so neither can break up the
// other.
void emit(const std::string& json) {
    writeAll(2, json + "\n");
}

// Escapes just the quote and the backslash. A line feed cannot occur in text, because main()
// splits its input at line feeds.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Five bytes: the channel, then the payload length in bytes, lowest byte first. A length of 320
// goes out as 40 01 00 00 in hex.
std::string frameHeader(std::uint8_t channel, std::uint32_t length) {
    std::string h(1, static_cast<char>(channel));
    for (int i = 0; i < 4; ++i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
    return h;
}

// 160 samples at 16 kHz last 10 ms and take 320 bytes, 325 with the header. Samples are
// little-endian too: -1000 is 0xFC18 and goes out as 18 FC.
std::string frame(std::uint8_t channel, std::int16_t value, int samples = 160) {
    std::string f = frameHeader(channel, static_cast<std::uint32_t>(samples * 2));
    for (int i = 0; i < samples; ++i) {
        f += static_cast<char>(value & 0xFF);
        f += static_cast<char>((value >> 8) & 0xFF);
    }
    return f;
}

// The scenarios that break the frame stream, and the header that does it.
std::string brokenHeader() {
    // Each header is wrong in one respect, so that the host's message can be checked for that one:
    // here the length is fine and the channel is neither 1 nor 2. The huge length below is even,
    // so it cannot be refused as odd.
    if (scenario == "bad-channel") return frameHeader(7, 320);
    if (scenario == "zero-length") return frameHeader(1, 0);
    if (scenario == "odd-length") return frameHeader(2, 321);
    if (scenario == "huge-length") return frameHeader(1, 0x7FFFFFFE);
    return {};
}

constexpr int lossAfterFrames = 220;  // 2.2 s: later than the host's 2 s between starts

// What the start with this number (the first is 1) does in the scenarios of a lost stream.
enum class Outcome { normal, refused, partial, lostBeforeAnswer };
// Just the second start can go wrong, so a third one brings both channels back. main() also asks
// about start 2 during the first run, to learn whether that run has to lose system audio.
Outcome restartOutcome(int start) {
    if (scenario == "server-restart" && start == 2) return Outcome::refused;
    if (scenario == "partial-restart" && start == 2) return Outcome::partial;
    if (scenario == "lost-as-it-starts" && start == 2) return Outcome::lostBeforeAnswer;
    return Outcome::normal;
}

const std::string systemLost =
    R"({"detail":"system audio stream stopped: Connection terminated","event":"error"})";
const std::string micLost =
    R"({"detail":"microphone stream stopped: Connection terminated","event":"error"})";

}  // namespace

// One thread does it all: each round waits up to 10 ms for input, sends the frames that are due,
// then reads once and answers the complete lines. The exit statuses 3 and 4 are distinct so that a
// test can find them in the host's message.
int main() {
    if (const char* s = std::getenv("FAKE_HELPER")) scenario = s;
    if (scenario == "exit-at-once") return 4;
    if (scenario != "no-ready") emit(R"({"detail":"idle","event":"ready"})");

    // True from a successful start until "stop", even when both streams are lost, so a run without
    // live channels still confirms its "stop".
    bool capturing = false;
    bool micLive = false, systemLive = false;
    int starts = 0;
    // Counts 10 ms ticks over the whole process, not per run, so the broken header goes out once.
    int framesSent = 0;
    std::string input;
    auto nextFrame = std::chrono::steady_clock::now();
    for (;;) {
        pollfd in{0, POLLIN, 0};
        ::poll(&in, 1, 10);
        // Every frame that is due, so that each channel keeps wall time on a busy machine.
        while (capturing && std::chrono::steady_clock::now() >= nextFrame) {
            // Steps from the due time, not from now, so late ticks are made up: a round that comes
            // 35 ms late sends four frames.
            nextFrame += std::chrono::milliseconds(10);
            // The test sees the count before the increment, so the bad header follows four good
            // ticks, 40 ms of audio that the host can already have on file.
            if (framesSent++ == 4 && !brokenHeader().empty()) writeAll(1, brokenHeader());
            // The count now includes this tick, and the loss comes before its frame is written: a
            // lost channel ends after 219 frames, 2.19 s.
            if (starts == 1 && framesSent == lossAfterFrames) {
                if (scenario == "server-restart" || scenario == "mic-lost") {
                    micLive = false;
                    emit(micLost);
                }
                // In "server-restart" this follows the microphone's loss, so the host hears of the
                // second loss while it is already dealing with the first.
                if (scenario == "deaf-after-loss" ||
                    (scenario != "mic-lost" && restartOutcome(2) != Outcome::normal)) {
                    systemLive = false;
                    emit(systemLost);
                }
            }
            writeAll(1, (micLive ? frame(1, 1000) : "") + (systemLive ? frame(2, -1000) : ""));
        }
        // A closed stdin sets POLLHUP in revents, so the end of input also gets through to read().
        if (!in.revents) continue;

        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            // Outlives even a closed stdin, so that killing it is all the host has left.
            if (scenario == "ignore-quit") {
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            if (capturing) emit(R"({"detail":"stopped","event":"ready"})");
            return 0;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        // A command may arrive in pieces; what follows the last line feed stays in input for the
        // next read. The erase sits in the loop's step so that the continue statements below drop
        // their line too.
        for (std::size_t end; (end = input.find('\n')) != std::string::npos;
             input.erase(0, end + 1)) {
            const std::string line = input.substr(0, end);
            // Sent before the line is acted on, so that even the command that makes the helper
            // exit is on record.
            emit(R"({"detail":)" + quoted(line) + R"(,"event":"received"})");
            // "nothing-listed": a server with no devices and no clients; "no-server": none.
            const bool emptyLists = scenario == "nothing-listed" || scenario == "no-server";
            if (line == "devices" && emptyLists) {
                emit(R"({"devices":[],"event":"devices"})");
            } else if (line == "devices") {
                emit(R"({"devices":[{"isDefault":true,"name":"Fake Mic A","uid":"fake_mic_a"},)"
                     R"({"isDefault":false,"name":"USB \/ Headset \u00e9","uid":"usb_headset"}],)"
                     R"("event":"devices"})");
            } else if (line == "audiosources" && emptyLists) {
                emit(R"({"event":"audiosources","sources":[]})");
            } else if (line == "audiosources") {
                emit(R"({"event":"audiosources","sources":[{"bundleId":"org.example.demo",)"
                     R"("hasAudio":true,"name":"Demo Player"}]})");
            } else if (line == "primescreen") {
                emit(scenario == "no-server"
                         ? R"({"detail":"Connection refused","event":"screenprime","ok":false})"
                         : R"({"detail":"","event":"screenprime","ok":true})");
            } else if (line.starts_with("start")) {
                // Matches by prefix because mic= and app= choices may follow on the same line.
                if (scenario == "die-at-start") return 3;
                if (scenario == "fatal") {
                    emit(R"({"detail":"microphone","event":"permission_denied"})");
                    emit(R"({"detail":"start failed: no audio source available","event":"fatal"})");
                    continue;
                }
                if (scenario == "no-start-answer") continue;
                const Outcome outcome = restartOutcome(++starts);
                if (outcome == Outcome::refused) {
                    // These say that a stream could not be opened. They lack the "stream stopped"
                    // wording of systemLost and micLost, so they do not report a loss.
                    emit(R"({"detail":"microphone: Connection refused","event":"error"})");
                    emit(R"({"detail":"system audio: Connection refused","event":"error"})");
                    emit(R"({"detail":"start failed: no audio source available","event":"fatal"})");
                    continue;
                }
                capturing = micLive = systemLive = true;
                // Without this, the pause since the last run would count as overdue: after 2 s
                // away, 200 frames would go out at once.
                nextFrame = std::chrono::steady_clock::now();
                // The loss is reported first and the answer below still claims system=true, so the
                // host has to remember a loss that came before its answer.
                if (outcome == Outcome::lostBeforeAnswer) {
                    systemLive = false;
                    emit(systemLost);
                }
                if (outcome == Outcome::partial) {
                    systemLive = false;
                    emit(R"({"detail":"system audio: no display available","event":"error"})");
                    emit(R"({"detail":"capturing mic=true system=false","event":"ready"})");
                    continue;
                }
                emit(R"({"detail":"capturing mic=true system=true","event":"ready"})");
                if (scenario == "stream-stopped") {
                    emit(
                        R"({"detail":"system audio stream stopped: sink went away","event":"error"})");
                }
            } else if (line == "stop" && capturing && scenario != "deaf-after-loss") {
                // Without an active run, "stop" gets no answer.
                capturing = false;
                emit(R"({"detail":"stopped","event":"ready"})");
            } else if (line == "quit") {
                if (scenario == "ignore-quit") continue;
                if (capturing) emit(R"({"detail":"stopped","event":"ready"})");
                // 100 of 325 bytes: the header promises 320 bytes of payload and 95 come.
                if (scenario == "cut-frame") writeAll(1, frame(1, 1000).substr(0, 100));
                return 0;
            }
        }
    }
}
