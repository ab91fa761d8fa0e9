/*
 * Looks up one source, by index or as the server's default, and reports it through a single
 * answer. The info callback records facts or an error in a shared Query, and the operation's end
 * turns that into either facts with PA_OK or nothing with an error code.
 */
#include "platform/pulse/SourceQuery.hpp"

#include <memory>
#include <utility>

#include "platform/pulse/PulseOperation.hpp"

namespace tavlo::platform::pulse {
namespace {

struct Query {
    std::optional<SourceFacts> found;
    // Stands when the lookup ends without a usable source, for instance when it yields only a
    // monitor.
    int error = PA_ERR_NOENTITY;
};

void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* raw) {
    auto& query = *static_cast<Query*>(raw);
    if (eol < 0) {
        query.error = pa_context_errno(context);
        return;
    }
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    query.found = SourceFacts{info->index, info->name ? info->name : "", info->sample_spec,
                              info->channel_map};
}

}  // namespace

void querySource(pa_context* context, std::optional<std::uint32_t> index, SourceAnswer answer) {
    auto query = std::make_shared<Query>();
    pa_operation* op =
        index ? pa_context_get_source_info_by_index(context, *index, &onSourceInfo, query.get())
              : pa_context_get_source_info_by_name(context, "@DEFAULT_SOURCE@", &onSourceInfo,
                                                   query.get());
    // Capturing query keeps alive the object whose bare pointer the info callback holds.
    whenFinished(op, [context, query, answer = std::move(answer)](bool completed) {
        if (!completed) query->error = pa_context_errno(context);
        if (query->found) {
            answer(std::move(query->found), PA_OK);
        } else {
            // A missing source never comes with PA_OK: if the context's errno reads PA_OK after a
            // cancelled operation, the answer carries PA_ERR_NOENTITY.
            answer(std::nullopt, query->error != PA_OK ? query->error : PA_ERR_NOENTITY);
        }
    });
}

}  // namespace tavlo::platform::pulse
