#pragma once

// Runs tavlo-record as a child process, its output in files, and waits for it with a deadline.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Files.hpp"
#include "support/Wait.hpp"

extern char** environ;

namespace tavlo::test {

class RecordRun {
  public:
    // Starts program with args in cwd and our environment changed by env: "NAME=value" sets a
    // variable, "NAME" removes it.
    RecordRun(const std::string& program, const std::vector<std::string>& args,
              const std::filesystem::path& cwd, const std::vector<std::string>& env = {})
        : out_(cwd / "record.stdout"), err_(cwd / "record.stderr") {
        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<std::string> envStore;
        const auto nameOf = [](const std::string& entry) {
            return entry.substr(0, entry.find('='));
        };
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (std::none_of(env.begin(), env.end(),
                             [&](const std::string& c) { return nameOf(c) == nameOf(entry); })) {
                envStore.push_back(entry);
            }
        }
        for (const auto& change : env) {
            if (change.find('=') != std::string::npos) envStore.push_back(change);
        }
        std::vector<char*> argv, envp;
        for (auto& a : argStore) argv.push_back(a.data());
        for (auto& e : envStore) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            std::FILE* out = std::freopen(out_.c_str(), "w", stdout);
            std::FILE* err = std::freopen(err_.c_str(), "w", stderr);
            std::FILE* in = std::freopen("/dev/null", "r", stdin);
            if (!out || !err || !in || ::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }

    ~RecordRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -1 when it was killed by a signal or did not end within the deadline
    // (the destructor kills it then).
    int wait(std::chrono::milliseconds within = std::chrono::seconds(60)) {
        int status = 0;
        const bool ended =
            eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, within);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out() const { return readText(out_); }
    std::string err() const { return readText(err_); }

  private:
    pid_t pid_ = -1;
    std::filesystem::path out_, err_;
};

}  // namespace tavlo::test
