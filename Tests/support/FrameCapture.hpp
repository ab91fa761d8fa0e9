/*
 * Collects what a FrameWriter emits and decodes it on demand, failing the test if the stream is
 * malformed or ends mid-frame.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "FrameWriter.hpp"
#include "support/Frames.hpp"

namespace tavlo::test {

// Audio frames written to a temporary file, read back whole.
class FrameCapture {
  public:
    FrameCapture() : file_(std::tmpfile()), writer_(fileno(file_)) {}
    ~FrameCapture() { std::fclose(file_); }
    FrameWriter& writer() { return writer_; }

    std::vector<Frame> frames() const {
        FrameDecoder decoder;
        std::byte buffer[65536];
        ssize_t n;
        // pread leaves the descriptor's file position alone, so reading from 0 again on each call
        // does not move it for the writer.
        for (off_t at = 0; (n = ::pread(fileno(file_), buffer, sizeof buffer, at)) > 0; at += n)
            decoder.feed(buffer, static_cast<std::size_t>(n));
        EXPECT_FALSE(decoder.outOfStep()) << decoder.error();
        EXPECT_EQ(decoder.pendingBytes(), 0u) << "a frame was cut short";
        return decoder.take();
    }

  private:
    // Must stay declared before writer_, whose initializer uses its descriptor.
    std::FILE* file_;
    FrameWriter writer_;
};

}  // namespace tavlo::test
