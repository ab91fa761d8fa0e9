#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "FrameWriter.hpp"
#include "support/Frames.hpp"

namespace tavlo::test {

// A frame writer on a pipe, and the frames that came out of it so far.
class FrameSink {
  public:
    FrameWriter& writer() { return writer_; }

    // Every whole frame written since the last call.
    std::vector<Frame> take() {
        unsigned char chunk[65536];
        ssize_t n;
        while ((n = ::read(pipe_.fds[0], chunk, sizeof chunk)) > 0)
            decoder_.feed(chunk, static_cast<std::size_t>(n));
        EXPECT_FALSE(decoder_.outOfStep()) << decoder_.error();
        return decoder_.take();
    }
    // Frames that find the pipe full are dropped instead of blocking the writer; frames under
    // PIPE_BUF bytes still go in whole or not at all.
    void dropWhenFull() { ::fcntl(pipe_.fds[1], F_SETFL, O_NONBLOCK); }
    std::size_t pendingBytes() {
        take();
        return decoder_.pendingBytes();
    }

  private:
    struct Pipe {
        Pipe() {
            EXPECT_EQ(::pipe(fds), 0);
            ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        }
        ~Pipe() {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        int fds[2]{-1, -1};
    };

    Pipe pipe_;  // before the writer, which takes its descriptor
    FrameWriter writer_{pipe_.fds[1]};
    FrameDecoder decoder_;
};

}  // namespace tavlo::test
