#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// One line of input, line feed removed. A line too long to take is kept only up to
// LineSplitter::kMaxLineBytes and marked.
struct InputLine {
    std::string text;
    bool tooLong = false;
};

// Splits a byte stream, fed in pieces of any size, into lines. Holds at most kMaxLineBytes of an
// unfinished line and looks at every byte once, whatever the input.
class LineSplitter {
  public:
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;

    // Feeds the next bytes; calls emit(InputLine&&) for every line they complete.
    template <typename Emit>
    void feed(std::string_view bytes, Emit&& emit) {
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            take(bytes.substr(0, end));
            if (end == std::string_view::npos) return;
            emit(finishLine());
            bytes.remove_prefix(end + 1);
        }
    }
    // The unfinished rest at the end of input, if there is any.
    std::optional<InputLine> finish();

  private:
    void take(std::string_view bytes);
    InputLine finishLine();

    std::string pending_;
    bool tooLong_ = false;
};

// The answer to a line too long to carry out: "unknown command: " and its command word,
// lower-cased and cut at a character boundary to at most kWordBytes.
std::string tooLongDetail(std::string_view line);
inline constexpr std::size_t kWordBytes = 256;

}  // namespace tavlo
