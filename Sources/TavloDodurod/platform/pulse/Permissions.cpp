#include "platform/AudioEngine.hpp"
#include "platform/ScreenCapture.hpp"

// Linux has no per-process microphone or screen-recording permission.
namespace tavlo::platform {

MicAuthorization micAuthorizationStatus() {
    return MicAuthorization::authorized;
}

void requestMicAccess(Completion<bool> done) {
    done(true);
}

bool preflightScreenCaptureAccess() {
    return true;
}

bool requestScreenCaptureAccess() {
    return true;
}

}  // namespace tavlo::platform
