// Any bytes as one command line: decoding and argument parsing must neither crash nor produce
// text that is not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CommandLine.hpp"
#include "StartArgument.hpp"
#include "Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line =
        tavlo::repairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto command = tavlo::decodeCommandLine(line);
    if (!tavlo::isValidUtf8(command.word)) std::abort();
    if (command.argument && command.argument->empty()) std::abort();
    const auto choice = tavlo::parseStartArgument(command.argument);
    for (const auto* value : {&choice.micUID, &choice.appBundleID}) {
        if (*value && (value->value().empty() || !tavlo::isValidUtf8(**value))) std::abort();
    }
    return 0;
}
