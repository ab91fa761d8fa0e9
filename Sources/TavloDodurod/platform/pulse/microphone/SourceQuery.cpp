#include "platform/pulse/microphone/SourceQuery.hpp"

#include <memory>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"

namespace tavlo::platform::pulse {

void querySource(pa_context* context, std::optional<std::uint32_t> index, SourceAnswer answer) {
    auto found = std::make_shared<std::optional<SourceFacts>>();
    Each<pa_source_info> each = [found](const pa_source_info& info) {
        if (info.monitor_of_sink != PA_INVALID_INDEX) return;
        *found =
            SourceFacts{info.index, info.name ? info.name : "", info.sample_spec, info.channel_map};
    };
    End end = [found, answer = std::move(answer)](std::optional<Error> error) {
        if (*found) {
            answer(std::move(*found), Error{});
        } else {
            answer(std::nullopt, error ? std::move(*error) : pulseError(PA_ERR_NOENTITY));
        }
    };
    if (index) {
        sourceByIndex(context, *index, std::move(each), std::move(end));
    } else {
        sourceByName(context, "@DEFAULT_SOURCE@", std::move(each), std::move(end));
    }
}

}  // namespace tavlo::platform::pulse
