#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace tavlo::record {

// The helper as a child process with its three standard streams on pipes. It runs in its own
// process group, so a Ctrl-C on the terminal reaches only us and we can stop it in order.
class HelperProcess {
  public:
    HelperProcess() = default;
    ~HelperProcess();  // kills and reaps a helper still running
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts path. False with error() set when it cannot be started.
    bool start(const std::string& path);

    // Writes one command line (the line feed is added). False when the helper's input is gone.
    bool send(const std::string& command);
    // End of input: the helper stops capture and exits.
    void closeInput();
    void kill();

    // Waits for the helper to exit, up to the deadline: its status, e.g. "exited with status 0",
    // or absent when it is still running.
    std::optional<std::string> waitForExit(std::chrono::steady_clock::time_point deadline);
    bool exitedCleanly() const { return exitedCleanly_; }

    int outputFd() const { return stdout_; }  // frames, non-blocking
    int eventFd() const { return stderr_; }   // status events, non-blocking
    void closeOutput();
    void closeEvents();
    const std::string& error() const { return error_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool exitedCleanly_ = false;
    std::string error_;
};

// Where the helper is when --helper is not given: beside selfPath (an installed pair), else in
// ../TavloDodurod/ next to it (the build tree). Absent when neither is an executable file.
std::optional<std::string> findHelper(const std::string& selfPath);

// The path of the running executable, from /proc, else argv[0].
std::string selfPath(const char* argv0);

}  // namespace tavlo::record
