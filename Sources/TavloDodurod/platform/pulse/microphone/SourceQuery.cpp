/*
 * Looks up one input source by name and keeps the last listing's index-to-name table. A lookup's
 * two callbacks share one slot: the first fills it, the second answers from it when the query
 * ends.
 */
#include "platform/pulse/microphone/SourceQuery.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/pulse/connection/Introspection.hpp"

namespace tavlo::platform::pulse {

namespace {
std::mutex namesMutex;
std::map<std::uint32_t, std::string> listedNames;
}  // namespace

void rememberSourceNames(std::map<std::uint32_t, std::string> names) {
    std::lock_guard guard(namesMutex);
    // Replaces the whole table, so an index missing from the newest listing gives nullopt even if
    // an earlier one had it.
    listedNames = std::move(names);
}

std::optional<std::string> sourceNameOf(std::uint32_t index) {
    std::lock_guard guard(namesMutex);
    const auto found = listedNames.find(index);
    if (found == listedNames.end()) return std::nullopt;
    return found->second;
}

void querySource(pa_context* context, const std::optional<std::string>& name, SourceAnswer answer) {
    auto found = std::make_shared<std::optional<SourceFacts>>();
    Each<pa_source_info> each = [found](const pa_source_info& info) {
        // The slot stays empty for a monitor, so a query that succeeds on one still ends as
        // PA_ERR_NOENTITY below.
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
    sourceByName(context, name ? name->c_str() : "@DEFAULT_SOURCE@", std::move(each),
                 std::move(end));
}

}  // namespace tavlo::platform::pulse
