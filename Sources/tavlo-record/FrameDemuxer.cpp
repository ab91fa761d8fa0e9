/*
 * Collects stream bytes until a five-byte header and its payload are complete, then hands the
 * frame to the handler from within feed. A partial frame stays at the front of pending_ for the
 * next call, with offset_ giving its place in the stream. A non-empty error_ is the out-of-step
 * state.
 */
#include "FrameDemuxer.hpp"

namespace tavlo::record {

bool FrameDemuxer::feed(std::span<const std::byte> bytes) {
    if (outOfStep()) return false;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());

    std::size_t at = 0;
    while (pending_.size() - at >= 5) {
        const auto* p = pending_.data() + at;
        const auto channel = std::to_integer<std::uint8_t>(p[0]);
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= std::to_integer<std::uint32_t>(p[1 + i]) << (8 * i);

        std::string problem;
        if (channel != micChannel && channel != systemChannel) {
            problem = "channel " + std::to_string(channel);
        } else if (length == 0) {
            problem = "an empty payload";
        } else if (length % 2 != 0) {
            problem = "an odd payload length " + std::to_string(length);
        } else if (length > maxPayload) {
            problem = "a payload length of " + std::to_string(length) + " bytes";
        }
        if (!problem.empty()) {
            error_ = "frame stream out of step at byte " + std::to_string(offset_ + at) +
                     " (frame " + std::to_string(frames_ + 1) + "): " + problem;
            pending_.clear();
            return false;
        }
        // The header is checked before this wait, so a bad length is reported at once.
        if (pending_.size() - at - 5 < length) break;
        ++frames_;
        // The span points into pending_ and is valid only during the call; the handler must copy
        // what it keeps and must not call feed.
        onFrame_(channel, std::span(p + 5, length));
        at += 5 + std::size_t{length};
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    offset_ += at;
    return true;
}

}  // namespace tavlo::record
