#include "platform/Error.hpp"

namespace tavlo::platform {

void shutdown() {}

}  // namespace tavlo::platform
