/*
 * Checks the way of a command from raw bytes to a resumed coroutine: decoding one line, reading
 * lines from a descriptor into a queue, and awaiting a callback. A pipe stands in for the input,
 * and readLines fills the queue that the drain coroutine empties on the main context. That context
 * runs only while the test thread drives it, so blocking work goes to other threads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "CommandLoop.hpp"
#include "support/TestSupport.hpp"

namespace tavlo {
namespace {

TEST(DecodeCommandLine, Table) {
    struct Case {
        std::string line;
        std::string word;
        std::optional<std::string> argument;
    };
    // The line is trimmed, then split at the first space; a tab inside does not split, so
    // "start\tmic=x" is a single word. Only the word is lower-cased, and an argument that would be
    // empty is absent instead.
    const Case cases[] = {
        {"", "", std::nullopt},
        {" \t ", "", std::nullopt},
        {"  DEVICES  ", "devices", std::nullopt},
        {"Start mic=ABC", "start", "mic=ABC"},
        {"start", "start", std::nullopt},
        {"start   ", "start", std::nullopt},
        {"start \t mic=x \t", "start", "mic=x"},
        {"start\tmic=x", "start\tmic=x", std::nullopt},
        {"foo bar", "foo", "bar"},
        {"Foo Bar Baz", "foo", "Bar Baz"},
        {"quit\r", "quit", std::nullopt},
        {"\xE2\x80\x83stop\xE2\x80\xA8", "stop", std::nullopt},  // em space, line separator
        {"\xC2\x85"
         "devices\xC2\xA0",
         "devices", std::nullopt},              // NEL, no-break space
        {"\xC3\x89TAT x", "\xC3\xA9tat", "x"},  // Unicode lower-casing
        {"start \xC2\xA0 Built In \xC2\xA0", "start", "Built In"},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeCommandLine(c.line);
        EXPECT_EQ(decoded.word, c.word) << c.line;
        EXPECT_EQ(decoded.argument, c.argument) << c.line;
    }
}

struct FdPipe {
    FdPipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~FdPipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Expects one call to take the whole text. The call blocks while the pipe is full, so a large
    // text needs a reader at work on another thread.
    void write(std::string_view text) {
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    }
    void closeWrite() {
        ::close(fds[1]);
        // Marks the end as closed, so the destructor does not close the same number again.
        fds[1] = -1;
    }
    int fds[2]{-1, -1};
};

// Keeps the closing nullopt in the result, so that a test sees the end of input as well as the
// lines.
asio::awaitable<std::vector<std::optional<std::string>>> drain(LineQueue& queue) {
    std::vector<std::optional<std::string>> out;
    for (;;) {
        auto line = co_await queue.next();
        if (!line) {
            out.push_back(std::nullopt);
            co_return out;
        }
        // EXPECT and not ASSERT: a fatal assertion uses a plain return, which a coroutine does not
        // allow.
        EXPECT_FALSE(line->tooLong);
        out.push_back(std::move(line->text));
    }
}

TEST(LineQueue, ReaderSplitsLinesRepairsUtf8AndKeepsTheLastLine) {
    FdPipe pipe;
    LineQueue queue;
    pipe.write("one\r\n\ntwo \xFF\xFE\nlast");
    pipe.closeWrite();
    // Runs to the end of input on this thread before anything is consumed, which works because
    // these few lines fit in both the pipe and the queue.
    readLines(pipe.fds[0], queue);
    const auto lines = test::runToEnd(drain(queue));
    // The carriage return and the empty line are kept, each of the two invalid bytes becomes its
    // own U+FFFD, and "last" counts as a line without a newline.
    const std::vector<std::optional<std::string>> expected{
        "one\r", "", "two \xEF\xBF\xBD\xEF\xBF\xBD", "last", std::nullopt};
    EXPECT_EQ(lines, expected);
}

// More input than the queue holds: the reader waits for the consumer, and nothing is lost.
TEST(LineQueue, ConsumerWaitsForAProducerOnAnotherThread) {
    FdPipe pipe;
    LineQueue queue;
    std::thread reader([&] { readLines(pipe.fds[0], queue); });
    std::optional<std::vector<std::optional<std::string>>> lines;
    asio::co_spawn(mainContext(), drain(queue),
                   [&](std::exception_ptr, auto result) { lines = result; });
    // Lets the consumer run up to its wait on the empty queue; if next() blocked the thread, this
    // call would not return.
    test::runUntilIdle();
    EXPECT_FALSE(lines);  // suspended, not blocked
    constexpr int kLines = 200000;
    std::string input;
    for (int i = 0; i < kLines; ++i) input += "line " + std::to_string(i) + "\n";
    ASSERT_GT(input.size(), LineQueue::kHeldBytes);
    // Written from its own thread, because the roughly 2.3 MB fill the pipe and the queue long
    // before the end, and only this test's thread drives the consumer that empties them.
    std::thread writer([&] {
        pipe.write(input);
        pipe.closeWrite();
    });
    ASSERT_TRUE(test::runUntil(mainContext(), [&] { return lines.has_value(); }));
    writer.join();
    reader.join();
    ASSERT_EQ(lines->size(), kLines + 1u);
    EXPECT_EQ((*lines)[kLines - 1], "line " + std::to_string(kLines - 1));
    EXPECT_EQ(lines->back(), std::nullopt);
}

TEST(AwaitCompletion, ResumesOnceOnTheMainExecutorWhateverThreadCompletes) {
    int resumed = 0;
    std::thread::id resumedOn;
    std::vector<std::thread> threads;
    // The closure holds the captured references, so it has to outlive the coroutine started from
    // it.
    auto task = [&]() -> asio::awaitable<void> {
        const int value = co_await awaitCompletion<int>([&](platform::Completion<int> done) {
            // Four threads race to complete the same wait. Any value from 0 to 3 may win, so only
            // the count of resumptions and the thread are pinned down.
            for (int i = 0; i < 4; ++i) threads.emplace_back([done, i] { done(i); });
        });
        EXPECT_GE(value, 0);
        ++resumed;
        resumedOn = std::this_thread::get_id();
    };
    bool finished = false;
    asio::co_spawn(mainContext(), task(), [&](std::exception_ptr) { finished = true; });
    ASSERT_TRUE(test::runUntil(mainContext(), [&] { return finished; }));
    for (auto& thread : threads) thread.join();
    // With all threads joined, every late completion has been made; this runs whatever they
    // queued, so a second resumption would show in the count.
    test::runUntilIdle();
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace tavlo
