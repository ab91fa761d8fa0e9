// Any bytes as an event detail: the encoded event must stay one line of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Json.hpp"
#include "Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string detail(reinterpret_cast<const char*>(data), size);
    const std::string line = tavlo::encodeJson({{"event", "error"}, {"detail", detail}});
    if (line.find('\n') != std::string::npos || !tavlo::isValidUtf8(line)) std::abort();
    for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    return 0;
}
