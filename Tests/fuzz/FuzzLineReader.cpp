// Any bytes as input, fed in pieces chosen by the input itself: the lines must not depend on the
// pieces, never exceed the limit or hold a line feed, and a too-long line's answer stays short
// and valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "LineReader.hpp"
#include "Text.hpp"

namespace {

std::vector<tavlo::InputLine> split(std::string_view input, std::size_t step) {
    tavlo::LineSplitter splitter;
    std::vector<tavlo::InputLine> out;
    const auto emit = [&](tavlo::InputLine line) { out.push_back(std::move(line)); };
    for (std::size_t at = 0; at < input.size(); at += step)
        splitter.feed(input.substr(at, step), emit);
    if (auto rest = splitter.finish()) emit(std::move(*rest));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 97;
    // Repeated so that lines over the limit are within the fuzzer's reach.
    std::string input;
    const std::size_t copies = 1 + (data[0] >> 4) * 1200;
    input.reserve((size - 1) * copies);
    for (std::size_t i = 0; i < copies; ++i)
        input.append(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto whole = split(input, input.size() + 1);
    const auto pieces = split(input, step);
    if (whole.size() != pieces.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const auto& line = whole[i];
        if (line.text != pieces[i].text || line.tooLong != pieces[i].tooLong) std::abort();
        if (line.text.size() > tavlo::LineSplitter::kMaxLineBytes) std::abort();
        if (line.text.find('\n') != std::string::npos) std::abort();
        if (line.tooLong) {
            const std::string detail = tavlo::tooLongDetail(tavlo::repairUtf8(line.text));
            if (detail.size() > 17 + tavlo::kWordBytes || !tavlo::isValidUtf8(detail)) std::abort();
        }
    }
    return 0;
}
