#include "platform/Error.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"

namespace tavlo::platform {

void shutdown() {
    pulse::PulseConnection::instance().shutdown();
}

}  // namespace tavlo::platform
