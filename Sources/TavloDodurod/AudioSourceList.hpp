#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ScreenCapture.hpp"

namespace tavlo {

struct AudioSource {
    std::string bundleID;
    std::string name;
    bool hasAudio = false;
};

// The running applications a host can offer as a system-audio source.
namespace AudioSourceList {

// Table lookups ignore letter case.
bool isLikelyAudio(std::string_view bundleID);
bool isExcluded(std::string_view bundleID);

// The list built from one shareable content, as sources() builds it; ownPID and parentPID are
// never listed.
std::vector<AudioSource> sourcesFrom(const platform::ShareableContent& content, std::int32_t ownPID,
                                     std::int32_t parentPID);

// What the platform can capture now: displays, applications and windows.
asio::awaitable<platform::ShareableContentResult> requestContent();
// Empty when screen recording is not allowed or the content cannot be had.
asio::awaitable<std::vector<AudioSource>> sources();
// Emits one "audiosources" event.
asio::awaitable<void> emitSources();

}  // namespace AudioSourceList
}  // namespace tavlo
