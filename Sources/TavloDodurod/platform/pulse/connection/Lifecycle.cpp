#include "platform/Error.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"

// The backend's end: the one connection disconnects and its loop thread stops, so no libpulse
// callback runs after shutdown() returns.
namespace tavlo::platform {

void shutdown() {
    pulse::PulseConnection::instance().shutdown();
}

}  // namespace tavlo::platform
