/*
 * Runs the helper as a child process and owns the parent's ends of its three pipes. start makes
 * the pipes and spawns the child, send writes commands into its input, and callers read the other
 * two pipes through their descriptors. Closing the input gives the helper end of file, after which
 * waitForExit polls for its exit and reaps it. A pid_ or descriptor of -1 means there is nothing
 * to act on, so closing, killing and waiting can be repeated.
 */
#include "HelperProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tavlo::record {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Forgetting the number makes a second close do nothing instead of hitting a descriptor that
    // has since reused it.
    fd = -1;
}

}  // namespace

HelperProcess::~HelperProcess() {
    closeInput();
    closeOutput();
    closeEvents();
    if (pid_ > 0) {
        kill();
        // The wait reaps the killed child so that no zombie stays behind; the limit keeps the
        // destructor from blocking for long.
        waitForExit(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
}

bool HelperProcess::start(const std::string& path) {
    int in[2], out[2], err[2];
    // O_CLOEXEC drops the original pipe ends in the child, while the copies made by dup2 stay
    // open. Otherwise the child would hold a write end of its own input and never see end of file.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ::close(in[0]), ::close(in[1]);
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive exec, so both are reset for the child whatever
    // this process has set.
    for (const int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Group 0 means a new group whose id is the child's pid. The attributes take effect only
    // through the flags set below.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends are closed in this process by now; a kept write end would stop reads from
    // seeing end of file after the helper is gone.
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    // posix_spawn returns the error number instead of setting errno. pid_ is reset because its
    // value after a failed spawn is unspecified.
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start " + path + ": " + std::strerror(rc);
        closeInput();
        closeOutput();
        closeEvents();
        return false;
    }
    ::fcntl(stdout_, F_SETFL, ::fcntl(stdout_, F_GETFL) | O_NONBLOCK);
    ::fcntl(stderr_, F_SETFL, ::fcntl(stderr_, F_GETFL) | O_NONBLOCK);
    return true;
}

// Blocks while the pipe is full and carries on after a partial write. A vanished reader gives
// false only where SIGPIPE is ignored; by default that signal ends the process.
bool HelperProcess::send(const std::string& command) {
    const std::string line = command + "\n";
    std::size_t done = 0;
    while (stdin_ >= 0 && done < line.size()) {
        const ssize_t n = ::write(stdin_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return done == line.size();
}

void HelperProcess::closeInput() {
    closeFd(stdin_);
}
void HelperProcess::closeOutput() {
    closeFd(stdout_);
}
void HelperProcess::closeEvents() {
    closeFd(stderr_);
}

void HelperProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<std::string> HelperProcess::waitForExit(
    std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) return std::nullopt;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so the loop checks every 10 ms, and at least
        // once even if the deadline has passed.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the pid may be given to another process, which a later kill() would
            // hit.
            pid_ = -1;
            if (WIFEXITED(status)) {
                exitedCleanly_ = WEXITSTATUS(status) == 0;
                return "exited with status " + std::to_string(WEXITSTATUS(status));
            }
            return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                   ::strsignal(WTERMSIG(status)) + ")";
        }
        // An error other than an interruption, such as ECHILD, means there is no child left to
        // wait for.
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return std::string("lost: ") + std::strerror(errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> findHelper(const std::string& selfPath) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(selfPath).parent_path();
    for (const fs::path& candidate :
         {dir / "TavloDodurod", dir / ".." / "TavloDodurod" / "TavloDodurod"}) {
        std::error_code ec;
        // A directory can pass the X_OK test too, so the file type is checked first. With ec, a
        // missing path is a plain false, not an exception.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.lexically_normal().string();
        }
    }
    return std::nullopt;
}

std::string selfPath(const char* argv0) {
    std::error_code ec;
    // The link names the real file even when argv[0] is a bare name found through PATH.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(argv0) : path.string();
}

}  // namespace tavlo::record
