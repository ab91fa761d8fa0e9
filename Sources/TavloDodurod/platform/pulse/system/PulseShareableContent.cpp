/*
 * Lists what can be captured by asking the PulseAudio server for its default sink, sinks, clients
 * and playback streams. The four answers collect in one shared query object, kept alive by the
 * callbacks that hold it, and are joined into a single result once all have ended. Completion
 * happens once, with either the full content or an error, never with a partial list.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ScreenCapture.hpp"
#include "platform/pulse/connection/Introspection.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"

// Displays are the sinks, applications the connected clients, windows the playback streams.
namespace tavlo::platform {

namespace {

// One listing: four queries in flight at once, assembled when the last one ends. Lives on the
// loop thread only.
class ContentQuery {
  public:
    ContentQuery(bool onScreenWindowsOnly, Completion<ShareableContentResult> done)
        : onScreenOnly_(onScreenWindowsOnly), done_(std::move(done)) {}

    static void run(const std::shared_ptr<ContentQuery>& self, pa_context* context) {
        // Shared by the four queries, each of which must end exactly once; their number has to
        // match the initial pending_.
        auto end = [self](std::optional<Error> error) { self->ended(std::move(error)); };
        pulse::serverInfo(
            context,
            [self](const pa_server_info& info) {
                self->defaultSink_ = info.default_sink_name ? info.default_sink_name : "";
            },
            end);
        pulse::sinks(
            context,
            [self](const pa_sink_info& info) {
                // The info and its strings belong to libpulse and last only for the callback,
                // hence the copies.
                self->sinks_.push_back(Display{info.index, info.name ? info.name : ""});
            },
            end);
        pulse::clients(
            context,
            [self](const pa_client_info& info) {
                self->clients_.emplace_back(info.index, pulse::applicationOf(info.proplist));
            },
            end);
        pulse::sinkInputs(
            context,
            [self](const pa_sink_input_info& info) {
                self->streams_.push_back(Stream{info.index, info.client, info.corked != 0});
            },
            end);
    }

    void fail(Error error) { done_(ShareableContentResult{std::nullopt, std::move(error)}); }

  private:
    struct Stream {
        std::uint32_t index;
        std::uint32_t client;
        bool corked;
    };

    void ended(std::optional<Error> error) {
        // The first error is kept; later ones are dropped.
        if (error && !error_) error_ = std::move(error);
        if (--pending_ > 0) return;
        if (error_) {
            done_(ShareableContentResult{std::nullopt, std::move(error_)});
            return;
        }
        ShareableContent content;
        // Puts the default sink first and keeps the server's order for the rest: A, B, C with B as
        // default becomes B, A, C. Done only now, since the sinks may be listed before the default
        // is known.
        std::stable_partition(sinks_.begin(), sinks_.end(),
                              [this](const Display& d) { return d.name == defaultSink_; });
        content.displays = std::move(sinks_);
        std::map<std::uint32_t, RunningApplication> byClient;
        for (auto& [index, application] : clients_) {
            // Copied into the map before the move below empties it; the windows look up their
            // owners there.
            byClient.emplace(index, application);
            content.applications.push_back(std::move(application));
        }
        for (const Stream& stream : streams_) {
            // Corked streams are paused: left out when only on-screen windows are wanted,
            // otherwise listed as not on screen.
            if (onScreenOnly_ && stream.corked) continue;
            Window window{stream.index, !stream.corked, std::nullopt};
            // A stream whose client is not listed stays in the result, without an owner.
            if (auto found = byClient.find(stream.client); found != byClient.end()) {
                window.owningApplication = found->second;
            }
            content.windows.push_back(std::move(window));
        }
        done_(ShareableContentResult{std::move(content), std::nullopt});
    }

    bool onScreenOnly_;
    Completion<ShareableContentResult> done_;
    int pending_ = 4;
    std::optional<Error> error_;
    std::string defaultSink_;
    std::vector<Display> sinks_;
    std::vector<std::pair<std::uint32_t, RunningApplication>> clients_;
    std::vector<Stream> streams_;
};

}  // namespace

// The first flag has no effect here. Without a context no query is sent and done gets the
// connection's error.
void getShareableContent(bool /*excludingDesktopWindows*/, bool onScreenWindowsOnly,
                         Completion<ShareableContentResult> done) {
    auto query = std::make_shared<ContentQuery>(onScreenWindowsOnly, std::move(done));
    pulse::PulseConnection::instance().withContext([query](pa_context* context) {
        if (context) {
            ContentQuery::run(query, context);
        } else {
            query->fail(pulse::contextError(nullptr));
        }
    });
}

}  // namespace tavlo::platform
