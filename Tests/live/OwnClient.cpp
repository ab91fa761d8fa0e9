/*
 * Plays sine tones to a PulseAudio server from within the process. The constructor starts a
 * threaded main loop and blocks until the context is ready or has failed. Each added stream gets a
 * heap-allocated player, whose write callback generates samples on the loop's thread whenever the
 * server wants more. Calls from other threads take the loop's lock first, because that thread uses
 * the same context and streams.
 */
#include "live/OwnClient.hpp"

#include <cmath>
#include <numbers>

namespace tavlo::test::live {

struct OwnClient::Player {
    pa_stream* stream = nullptr;
    double hz = 0;
    // Carries on from one write callback to the next, so the sine has no phase jump between
    // chunks.
    std::uint64_t frame = 0;

    // Fills everything the server asked for; one chunk may be smaller than that.
    static void write(pa_stream* stream, std::size_t, void* raw) {
        auto* self = static_cast<Player*>(raw);
        std::size_t bytes;
        // A size of -1 is libpulse's error value. Beginning a write may lower bytes to what one
        // chunk holds, so the loop asks again until nothing is wanted.
        while ((bytes = pa_stream_writable_size(stream)) > 0 && bytes != std::size_t(-1)) {
            void* data = nullptr;
            if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
            auto* samples = static_cast<float*>(data);
            const std::size_t frames = bytes / (2 * sizeof(float));
            for (std::size_t i = 0; i < frames; ++i, ++self->frame) {
                // At 1000 Hz, frame 12 gives t = 0.00025 s, a quarter period, so the sample is the
                // peak, 0.5. With hz 0 the sine stays 0.
                const double t = static_cast<double>(self->frame) / 48000.0;
                const auto value =
                    static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * self->hz * t));
                samples[2 * i] = samples[2 * i + 1] = value;
            }
            pa_stream_write(stream, data, frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
        }
    }
};

namespace {
// Wakes the thread waiting on the loop, which then reads the state again for itself.
void signalLoop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void signalLoopFromStream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
}  // namespace

OwnClient::OwnClient(const std::string& applicationID) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, applicationID.c_str());
    context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Own Client", properties);
    pa_proplist_free(properties);
    pa_context_set_state_callback(context_, &signalLoop, loop_);
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    // A failed or terminated context ends the wait too, so connected() tells the outcome.
    while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
}

OwnClient::~OwnClient() {
    pa_threaded_mainloop_lock(loop_);
    for (auto& player : players_) {
        // Callbacks are cleared before disconnecting, so none runs during teardown with a player
        // about to be freed.
        pa_stream_set_write_callback(player->stream, nullptr, nullptr);
        pa_stream_set_state_callback(player->stream, nullptr, nullptr);
        pa_stream_disconnect(player->stream);
        pa_stream_unref(player->stream);
    }
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    // Stopping joins the loop's thread, which needs the lock to finish, so it must be released
    // first.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool OwnClient::connected() {
    pa_threaded_mainloop_lock(loop_);
    const bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop_);
    return ready;
}

std::uint32_t OwnClient::addStream(bool corked, double hz) {
    return add(corked, hz, nullptr, PA_STREAM_NOFLAGS);
}

std::uint32_t OwnClient::addPinnedStream(const std::string& sink, double hz) {
    return add(false, hz, sink.c_str(), PA_STREAM_DONT_MOVE);
}

std::uint32_t OwnClient::add(bool corked, double hz, const char* sink, pa_stream_flags_t flags) {
    auto player = std::make_unique<Player>();
    player->hz = hz;
    pa_threaded_mainloop_lock(loop_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    player->stream = pa_stream_new(context_, "own stream", &spec, nullptr);
    // The raw pointer stays valid when players_ grows, since the vector moves only the owning
    // pointers.
    pa_stream_set_write_callback(player->stream, &Player::write, player.get());
    pa_stream_set_state_callback(player->stream, &signalLoopFromStream, loop_);
    if (corked) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    pa_stream_connect_playback(player->stream, sink, nullptr, flags, nullptr, nullptr);
    while (pa_stream_get_state(player->stream) == PA_STREAM_CREATING) {
        pa_threaded_mainloop_wait(loop_);
    }
    const std::uint32_t index = pa_stream_get_index(player->stream);
    players_.push_back(std::move(player));
    pa_threaded_mainloop_unlock(loop_);
    return index;
}

// Here which is the position in order of adding, starting at 0, not the server index that add
// returns.
void OwnClient::cork(std::size_t which, bool corked) {
    pa_threaded_mainloop_lock(loop_);
    if (pa_operation* operation =
            pa_stream_cork(players_.at(which)->stream, corked ? 1 : 0, nullptr, nullptr)) {
        // Drops only our reference; the request still goes out, and the call returns without
        // waiting for the server's answer.
        pa_operation_unref(operation);
    }
    pa_threaded_mainloop_unlock(loop_);
}

}  // namespace tavlo::test::live
