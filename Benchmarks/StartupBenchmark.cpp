// Process start to the "ready" "idle" line on stderr, for the real program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace {

// Set by main before the benchmarks run. It is not const because argv needs a mutable pointer to
// its characters.
std::string helperPath;

void BM_StartToReady(benchmark::State& state) {
    for (auto _ : state) {
        int in[2], err[2];
        if (::pipe(in) != 0 || ::pipe(err) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Without this the child would hold the writing end of its own stdin and never see end of
        // input, and waitpid would block.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        char* argv[] = {helperPath.data(), nullptr};
        // Read just before the spawn, so creating the process counts and setting up the pipes does
        // not.
        const auto began = std::chrono::steady_clock::now();
        pid_t pid;
        if (posix_spawn(&pid, helperPath.c_str(), &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the program");
            return;
        }
        ::close(in[0]);
        ::close(err[1]);
        char c;
        // Stops at the first newline, or when stderr closes, without looking at the text.
        while (::read(err[0], &c, 1) == 1 && c != '\n') {
        }
        const auto ready = std::chrono::steady_clock::now();
        // Only this span is reported; the program's exit and the cleanup are left out.
        state.SetIterationTime(std::chrono::duration<double>(ready - began).count());
        ::close(in[1]);  // end of input: the program exits
        int status;
        ::waitpid(pid, &status, 0);
        ::close(err[0]);
        posix_spawn_file_actions_destroy(&actions);
    }
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the path must be set before any benchmark
// runs.
int main(int argc, char** argv) {
    helperPath = TAVLO_PROGRAM;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
