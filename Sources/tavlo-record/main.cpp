// tavlo-record: the reference host of TavloDodurod. It records the microphone and the system
// audio into two WAV files; see --help, and Recorder.cpp for the host loop.
#include <cstdio>
#include <string>
#include <vector>

#include "HelperProcess.hpp"
#include "Options.hpp"
#include "Recorder.hpp"

int main(int argc, char** argv) {
    using namespace tavlo::record;
    const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* error = std::get_if<OptionError>(&parsed)) {
        std::fprintf(stderr, "tavlo-record: %s\nTry 'tavlo-record --help'.\n",
                     error->message.c_str());
        return 2;
    }
    const auto& options = std::get<Options>(parsed);
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }

    const auto helper = options.helper ? options.helper : findHelper(selfPath(argv[0]));
    if (!helper) {
        std::fprintf(stderr,
                     "tavlo-record: cannot find TavloDodurod beside tavlo-record or in "
                     "../TavloDodurod/; give its path with --helper PATH\n");
        return 1;
    }
    return Recorder(options, *helper).run();
}
