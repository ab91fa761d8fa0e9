/*
 * Gathers bytes into lines of bounded length, resetting after each, and words the reply to one too
 * long.
 */
#include "LineReader.hpp"

#include "CommandLine.hpp"

namespace tavlo {

void LineSplitter::take(std::string_view bytes) {
    // Cannot wrap, as pending_ never exceeds the limit. A line of exactly 65536 bytes is not
    // marked; one more byte marks it.
    const std::size_t room = kMaxLineBytes - pending_.size();
    if (bytes.size() > room) {
        tooLong_ = true;
        bytes = bytes.substr(0, room);
    }
    pending_.append(bytes);
}

InputLine LineSplitter::finishLine() {
    InputLine line{std::move(pending_), tooLong_};
    pending_.clear();
    tooLong_ = false;
    return line;
}

std::optional<InputLine> LineSplitter::finish() {
    if (pending_.empty() && !tooLong_) return std::nullopt;
    return finishLine();
}

std::string tooLongDetail(std::string_view line) {
    std::string word = decodeCommandLine(line).word;
    if (word.size() > kWordBytes) {
        // word[cut] is the first byte dropped: if a three-byte character starts at 255, cut moves
        // from 256 to 255.
        std::size_t cut = kWordBytes;
        while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
        word.resize(cut);
    }
    return "unknown command: " + word;
}

}  // namespace tavlo
