#pragma once

// A private audio server for live tests and benchmarks, never the developer's own, and the
// shell and waiting helpers that go with it.

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/Files.hpp"
#include "support/Wait.hpp"

#ifndef TAVLO_PULSE_FIXTURE
#error "TAVLO_PULSE_FIXTURE must name pulse-fixture.sh"
#endif

namespace tavlo::test {

// The outcome of a shell command.
struct CommandResult {
    int status = -1;  // the exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs command with /bin/sh; its output goes through files under scratch, so background
// processes it leaves behind cannot hold a pipe of ours open.
inline CommandResult runCommand(const std::string& command, const std::filesystem::path& scratch) {
    const auto out = scratch / "command.out";
    const auto err = scratch / "command.err";
    const std::string line =
        "( " + command + " ) >" + shellQuote(out) + " 2>" + shellQuote(err) + " </dev/null";
    const int raw = std::system(line.c_str());
    CommandResult result;
    result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = readText(out);
    result.err = readText(err);
    return result;
}

// Runs pulse-fixture.sh with arguments (already quoted), its output through files under scratch.
inline CommandResult runFixture(const std::string& arguments, const std::filesystem::path& scratch) {
    return runCommand("exec bash " + shellQuote(TAVLO_PULSE_FIXTURE) + " " + arguments, scratch);
}

// Sets environment variables for the life of the object and restores what was there before.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { restore(); }

    // value absent: the variable is removed.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    void restore() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        saved_.clear();
    }

    // Applies lines as pulse-fixture.sh prints them: "NAME=value" sets a variable, a bare
    // "NAME" removes it.
    void apply(const std::string& lines) {
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            const auto equals = line.find('=');
            if (equals == std::string::npos) {
                set(line, std::nullopt);
            } else {
                set(line.substr(0, equals), line.substr(equals + 1));
            }
        }
    }

    // Points libpulse at the private server the fixture keeps (or would keep) in dir, with home,
    // runtime and config folders of its own there, so that nothing of the person's own audio
    // set-up is read or written. Throws when the fixture cannot say how.
    void isolatePulse(const std::string& dir) {
        const auto listed = runFixture("env " + shellQuote(dir), dir);
        if (listed.status != 0 || listed.out.find("PULSE_SERVER=") == std::string::npos) {
            throw std::runtime_error("pulse-fixture.sh env failed: " + listed.err);
        }
        apply(listed.out);
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Whether the live tests run on PipeWire (TAVLO_TEST_SERVER=pipewire) rather than PulseAudio.
inline bool onPipeWire() {
    const char* server = std::getenv("TAVLO_TEST_SERVER");
    return server && std::string(server) == "pipewire";
}

// A private audio server, started in a fresh folder by pulse-fixture.sh and stopped by its PID
// when the object goes, also after a failure. Meanwhile the process environment points libpulse
// (ours and that of any child process) at it and nowhere else. The server has a null sink
// "fixture_out" ("Fixture Speakers", the default output) and two fake microphones fed with steady
// tones: "fake_mic_a" ("Fake Mic A", 440 Hz, the default input) and "fake_mic_b" ("Fake Mic B",
// 660 Hz). Failures are thrown, so that tests and benchmarks alike can use it. It is PulseAudio,
// or PipeWire with pipewire-pulse when TAVLO_TEST_SERVER=pipewire.
class PrivateServer {
  public:
    // Throws, with the server's log, when the server cannot start.
    PrivateServer() {
        char pattern[] = "/tmp/tavlo-live-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for the server");
        dir_ = pattern;
        start();
    }

    ~PrivateServer() { shutDown(); }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    const std::string& dir() const { return dir_; }
    pid_t serverPid() const { return serverPid_; }

    // Runs command with /bin/sh against the server; its output without the trailing line feeds.
    std::string run(const std::string& command) {
        const auto result = runCommand(command, dir_);
        if (result.status != 0) throw std::runtime_error(command + ": " + result.err);
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string pactl(const std::string& arguments) { return run("pactl " + arguments); }

    // Starts command in the background, to be stopped with the server.
    void spawn(const std::string& command) {
        run("( " + command + " ) >/dev/null 2>&1 & echo $! >>" + shellQuote(dir_ + "/pids"));
    }

    // Starts a client `name` (application.id `id`) playing a sine of hz into sink; the PID of
    // its player process, the one the server knows.
    pid_t play(const std::string& name, const std::string& id, double hz,
               const std::string& sink = "fixture_out") {
        const auto result =
            fixture("play " + shellQuote(dir_) + " " + shellQuote(name) + " " + shellQuote(id) +
                    " " + std::to_string(hz) + " " + shellQuote(sink));
        if (result.status != 0) throw std::runtime_error("play " + name + ": " + result.err);
        return static_cast<pid_t>(std::atol(result.out.c_str()));
    }

    // The first column of the line of `pactl list short <kind>` whose second column is name,
    // e.g. a sink's index; -1 when there is none.
    long indexOf(const std::string& kind, const std::string& name) {
        std::istringstream lines(pactl("list short " + kind));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            long index = -1;
            std::string second;
            if (fields >> index >> second && second == name) return index;
        }
        return -1;
    }

    // The index of the module that made the named sink or source, or -1.
    long moduleOf(const std::string& name) {
        std::istringstream lines(pactl("list short modules"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("_name=" + name + " ") != std::string::npos ||
                line.find("_name=" + name + "\t") != std::string::npos) {
                return std::atol(line.c_str());
            }
        }
        return -1;
    }

    // The index of the first sink input of a client whose property `key` (application.id unless
    // told) is value, or -1.
    long sinkInputIndexOf(const std::string& value, const std::string& key = "application.id") {
        // Sink inputs carry their client's properties.
        const std::string out =
            pactl("list sink-inputs | awk -v key=" + shellQuote(key) + " -v id=" +
                  shellQuote("\"" + value + "\"") +
                  " '/^Sink Input #/ { i = substr($3, 2) } $1 == key && $3 == id "
                  "{ print i; exit }'");
        return out.empty() ? -1 : std::stol(out);
    }

    // Stops the server and everything the fixture started, as a person would.
    void stop() { fixture("stop " + shellQuote(dir_)); }

    // Ends the server at once, as a crash would, and waits until it is gone. On PipeWire that is
    // pipewire-pulse, the server clients talk to.
    void kill() {
        ::kill(serverPid_, SIGKILL);  // never 0, which would be our own process group
        if (!eventually([&] { return ::kill(serverPid_, 0) != 0; })) {
            throw std::runtime_error("the server outlived SIGKILL");
        }
    }

    // Ends the server and everything the fixture started, then starts a fresh one with the same
    // devices at the same address, as a restarted desktop server would be. Clients of the old
    // server stay disconnected; new ones reach the new server. Throws as the constructor does.
    void restart() {
        stop();
        if (serverPid_ > 0 && ::kill(serverPid_, 0) == 0) ::kill(serverPid_, SIGKILL);
        // A killed server leaves its sockets behind, and the fixture waits for them to appear.
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(dir_ + "/runtime", ignored)) {
            if (entry.is_socket(ignored) || entry.path().extension() == ".lock") {
                std::filesystem::remove(entry.path(), ignored);
            }
        }
        start();
    }

  private:
    CommandResult fixture(const std::string& arguments) { return runFixture(arguments, dir_); }

    void start() {
        // The fixture prints the environment that reaches the server.
        const auto started = fixture("start " + shellQuote(dir_));
        serverPid_ = static_cast<pid_t>(std::atol(readText(dir_ + "/server.pid").c_str()));
        if (started.status != 0 || started.out.find("PULSE_SERVER=") == std::string::npos ||
            serverPid_ <= 0) {
            const auto log = readText(dir_ + "/server.log");
            shutDown();
            throw std::runtime_error(std::string("the private audio server (") +
                                     (onPipeWire() ? "PipeWire" : "PulseAudio") +
                                     ") did not start:\n" + started.err + log);
        }
        environment_.apply(started.out);
    }

    void shutDown() {
        stop();
        if (serverPid_ > 0 && ::kill(serverPid_, 0) == 0) ::kill(serverPid_, SIGKILL);
        environment_.restore();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string dir_;
    pid_t serverPid_ = 0;
    ScopedEnvironment environment_;
};

}  // namespace tavlo::test
