#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tavlo {

// Removes what the speakers play (the reference) from the microphone channel, with speexdsp's
// canceller and its residual-echo suppressor, in 10 ms blocks at 16 kHz.
//
// Threads: the microphone pipeline calls microphone() on its delivery thread, the
// reference pipeline calls reference() on its own, each under its pipeline lock; restart() runs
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
    // The longest echo path the canceller models after the bulk delay: 256 ms.
    static constexpr std::size_t kTail = 4096;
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

    // The bulk delay in use, in samples, for tests and the benchmark.
    std::size_t bulkDelay() const;

  private:
    struct Speex;

    // Processes or passes the blocks that are due; lock_ held.
    void pump(std::vector<std::int16_t>& out);
    void processBlock(std::uint64_t at, std::int16_t* block);
    // After the block that ends at micEnd.
    void estimateDelay(std::uint64_t micEnd);
    void resetCanceller();

    mutable std::mutex lock_;
    std::unique_ptr<Speex> speex_;
    std::vector<std::int16_t> micPending_;  // from micPosition_ on
    std::uint64_t micPosition_ = 0;
    std::deque<std::int16_t> reference_;  // from referenceStart_ on
    std::uint64_t referenceStart_ = 0;
    bool fresh_ = true;  // the next processed block starts a fresh canceller

    // The echo's bulk delay, found by correlating 5 ms envelopes of both over the last 0.5 s,
    // four times a second: the canceller then models the room from just before it.
    struct Envelope {
        std::vector<float> bins;   // ring, by position / kBin
        std::uint64_t filled = 0;  // bins complete
        double sum = 0;
        std::size_t count = 0;
        void add(std::span<const std::int16_t> samples);
    };
    static constexpr std::size_t kBin = 80;
    static constexpr std::size_t kEnvelopeBins = 600;  // 3 s
    static constexpr std::size_t kWindowBins = 100;    // 0.5 s
    static constexpr std::size_t kMaxLag = kMaxDelay / kBin;
    Envelope micEnvelope_;
    std::uint64_t nextEstimate_ = 0;  // in bins
    std::size_t bulkDelay_ = 0;
    std::optional<std::size_t> candidate_;   // an echo delay seen once, in bins
    std::vector<double> referenceEnvelope_;  // the estimate's window of the reference
};

}  // namespace tavlo
