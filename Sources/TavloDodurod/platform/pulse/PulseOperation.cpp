#include "platform/pulse/PulseOperation.hpp"

#include <memory>
#include <utility>

namespace tavlo::platform::pulse {
namespace {

using Finished = std::function<void(bool)>;

void onStateChange(pa_operation* op, void* raw) {
    const auto state = pa_operation_get_state(op);
    if (state == PA_OPERATION_RUNNING) return;
    // The last word of an operation: it is unlinked from the context right after this.
    std::unique_ptr<Finished> finished(static_cast<Finished*>(raw));
    pa_operation_set_state_callback(op, nullptr, nullptr);
    (*finished)(state == PA_OPERATION_DONE);
}

}  // namespace

void whenFinished(pa_operation* op, std::function<void(bool completed)> finished) {
    if (!op) {
        finished(false);
        return;
    }
    pa_operation_set_state_callback(op, &onStateChange, new Finished(std::move(finished)));
    pa_operation_unref(op);  // the context keeps its own reference until the operation ends
}

}  // namespace tavlo::platform::pulse
