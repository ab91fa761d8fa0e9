// TavloDodurod on the simulated platform, for tavlo-record's tests: a microphone with a 440 Hz
// tone, and system audio at 1000 Hz whose every stream stops by itself as soon as it has started,
// as on a server that keeps taking the output device away.
#include "CommandLoop.hpp"
#include "platform/sim/Sim.hpp"

int main() {
    auto& scenario = tavlo::sim::scenario();
    scenario.hardware = {{tavlo::platform::HardwareDevice{7, 1, "mic-7", "Mic Seven"}}, 7};
    scenario.mic.toneHz = 440;
    scenario.system.toneHz = 1000;
    scenario.streamFailsAfterStart = tavlo::platform::Error{"pulse", 7, "Entity killed"};
    return tavlo::runMain();
}
