#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tavlo::platform {

// A failure reported by a platform service. Never thrown across the seam.
struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;  // the localized description, possibly empty
};

// The screen-capture service's domain; code kUserDeclined means the person refused capture.
inline constexpr const char* kStreamErrorDomain = "SCStreamErrorDomain";
inline constexpr std::int64_t kUserDeclined = -3801;

inline bool isUserDeclined(const Error& error) {
    return error.domain == kStreamErrorDomain && error.code == kUserDeclined;
}

// A platform completion: called exactly once, on a thread of the platform's choosing.
template <typename... Args>
using Completion = std::function<void(Args...)>;

// Releases every platform resource (server connections, threads). Called once before exit;
// no completion or callback runs after it returns.
void shutdown();

}  // namespace tavlo::platform
