#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Correlator.hpp"

namespace tavlo {

// Removes what the speakers play (the reference) from the microphone channel, with the WebRTC
// audio processing library's echo canceller, in 10 ms blocks at 16 kHz. Until the echo's delay is
// found, speexdsp's canceller, whose filter spans every delay a room returns, stands in.
//
// Threads: the microphone pipeline calls microphone() on the thread that delivers its blocks
// (the backend's loop or the source's delivery thread), the reference pipeline calls reference()
// on its own, each under its pipeline lock; restart() runs
// on the main executor while neither delivers. The canceller's lock is taken after a pipeline
// lock and is never held with the frame writer's or the status lock.
//
// Both inputs are on one time line (sample n of each is one moment), so a microphone block is
// matched with the reference by position alone. It waits at most kMaxWait for the reference;
// a block the reference does not cover by then goes out as it came, and the canceller starts
// afresh once the reference returns. Every microphone sample goes out once, in order.
class EchoCanceller {
  public:
    static constexpr std::size_t kBlock = 160;     // 10 ms
    static constexpr std::size_t kMaxWait = 1600;  // 100 ms
    // The furthest the echo may lag the reference: 625 ms. Rooms return it within 300 ms; the rest
    // allows for what the two paths through the server add.
    static constexpr std::size_t kMaxDelay = 10000;

    EchoCanceller();
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Both time lines start again at sample 0, and the canceller learns the room afresh.
    void restart();
    // The reference's next samples on its time line.
    void reference(std::span<const std::int16_t> samples);
    // The microphone's next samples; appends to out every sample that is done, with the echo
    // removed where the reference covered it in time.
    void microphone(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);
    // Appends to out every microphone sample still waiting, as it came: the channel ends.
    void drain(std::vector<std::int16_t>& out);

    // The echo's delay in use, in samples (0 until found), for tests and the benchmark.
    std::size_t echoDelay() const;

  private:
    struct Aec;
    struct Bridge;

    // Processes or passes the blocks that are due; lock_ held.
    void pump(std::vector<std::int16_t>& out);
    // The block at `at` is taken (as it came, in `block`); what is done moves on.
    void processBlock(std::uint64_t at, const std::int16_t* block);
    // The block at `at`, before the echo's delay is known.
    void bridgeBlock(std::uint64_t at, const std::int16_t* block);
    // A canceller's output for the `count` samples from `at`, which stands `lag` before them;
    // what is done moves on.
    void handBack(std::uint64_t at, const std::int16_t* cleaned, std::size_t count,
                  std::uint64_t lag);
    // A fresh canceller, for the block at `at`.
    void resetCanceller(std::uint64_t at);
    // The reference's block at `at`, at full scale 1.
    void referenceBlock(std::uint64_t at, float* far) const;
    // The microphone's block at `at`, as it came, for the delay search.
    void remember(std::uint64_t at, const std::int16_t* block);
    // After the block that ends at micEnd.
    void estimateDelay(std::uint64_t micEnd);
    // The echo's first arrival in the last kSearchWindow up to micEnd, if one stands out.
    struct Found {
        std::size_t delay;   // in samples
        float correlation;   // the evidence's, of the two flattened
        bool ambiguous;      // as strong at many delays: it moves no delay in use
    };
    std::optional<Found> searchDelay(std::uint64_t micEnd);

    mutable std::mutex lock_;
    std::unique_ptr<Aec> aec_;
    std::unique_ptr<Bridge> bridge_;
    // The microphone from micPosition_ on, none of it out yet: blocks before taken_ went to the
    // canceller (or were passed), and what lies before done_ is as it goes out.
    std::vector<std::int16_t> micPending_;
    std::uint64_t micPosition_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t done_ = 0;
    std::deque<std::int16_t> reference_;  // from referenceStart_ on
    std::uint64_t referenceStart_ = 0;
    bool fresh_ = true;  // the next processed block starts a fresh canceller

    // The echo's delay, from the correlation of the two over the last second, their spectra
    // flattened: first over every delay at a quarter of the rate, then to the sample near the
    // first arrival found. The canceller, whose filter spans 48 ms from there, is told it.
    static constexpr std::size_t kSearchWindow = 16000;
    // What a fresh canceller hears of the past before it takes over: 2 s. The microphone as it
    // came is kept in a ring for that and for the search.
    static constexpr std::size_t kReplay = 32000;
    static constexpr std::size_t kHistory = std::max(kSearchWindow, kReplay) + kBlock;
    std::vector<std::int16_t> micHistory_;
    // Kept between searches, so that delivering a block does not allocate once they are sized.
    std::vector<float> searchMic_, searchReference_, scores_;
    std::optional<Correlator> coarse_;  // every delay at once, through the spectra
    std::uint64_t nextSearch_ = 0;
    std::vector<float> evidence_;   // by delay, in decimated steps
    std::optional<Found> previous_;  // the last search's
    std::optional<std::size_t> echoDelay_;  // the delay in use, once found
};

}  // namespace tavlo
