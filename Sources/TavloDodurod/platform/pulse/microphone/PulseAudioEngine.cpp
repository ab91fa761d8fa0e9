/*
 * Keeps the selected source, tap and handlers between recordings and gives copies of them to a new
 * InputStream at each start. Changes to them therefore take effect at the next start(), except
 * removeTap(), which also reaches the running stream. stop() closes the stream but keeps the
 * settings, so start() can follow again.
 */
#include "platform/pulse/microphone/PulseAudioEngine.hpp"

#include <utility>

#include "platform/pulse/connection/PulseConnection.hpp"
#include "platform/pulse/microphone/InputStream.hpp"
#include "platform/pulse/microphone/SourceQuery.hpp"

namespace tavlo::platform {
namespace pulse {

PulseAudioEngine::PulseAudioEngine() = default;

PulseAudioEngine::~PulseAudioEngine() {
    stop();
}

bool PulseAudioEngine::selectInputDevice(std::uint32_t deviceID) {
    // By the name it was listed with: by now its index may be another source's.
    auto name = sourceNameOf(deviceID);
    // An unknown device leaves the earlier selection in place.
    if (!name) return false;
    source_ = std::move(name);
    return true;
}

void PulseAudioEngine::inputFormat(Completion<AudioFormat> done) {
    PulseConnection::instance().withContext([source = source_,
                                             done = std::move(done)](pa_context* context) mutable {
        // Zero rate and channels tell the caller that no source could be asked.
        const AudioFormat none{SampleType::float32, 0, 0, true};
        if (!context) {
            done(none);
            return;
        }
        querySource(context, source,
                    [done = std::move(done), none](std::optional<SourceFacts> found, const Error&) {
                        if (!found) {
                            done(none);
                            return;
                        }
                        // The same format InputStream falls back to when it cannot record the
                        // requested one.
                        done(AudioFormat{SampleType::float32, static_cast<double>(found->spec.rate),
                                         found->spec.channels, true});
                    });
    });
}

void PulseAudioEngine::installTap(std::uint32_t bufferFrames, const AudioFormat& format, Tap tap) {
    tapFrames_ = bufferFrames;
    tapFormat_ = format;
    tap_ = std::move(tap);
}

void PulseAudioEngine::removeTap() {
    tap_ = nullptr;
    if (stream_) stream_->removeTap();
}

void PulseAudioEngine::prepare() {}

void PulseAudioEngine::start(Completion<std::optional<Error>> done) {
    // A stream still connecting does not count as recording: stop() below closes it, and its
    // pending completion gets an error.
    if (stream_ && stream_->recording()) {
        done(std::nullopt);
        return;
    }
    stop();
    stream_ = std::make_shared<InputStream>(source_, tapFormat_, tapFrames_, tap_, lossHandler_,
                                            inputHandler_);
    stream_->open(std::move(done));
}

void PulseAudioEngine::stop() {
    if (!stream_) return;
    // Closed before the reference goes, because callbacks on the loop may hold the stream longer;
    // they see it closed and return.
    stream_->close();
    stream_.reset();
}

}  // namespace pulse

std::unique_ptr<AudioEngine> makeAudioEngine() {
    return std::make_unique<pulse::PulseAudioEngine>();
}

}  // namespace tavlo::platform
