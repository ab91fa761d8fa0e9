// The microphone side of the libpulse backend against a private server: the input device
// listing, and a recording's start without a server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/LiveServer.hpp"
#include "live/LiveWaits.hpp"
#include "platform/AudioCapture.hpp"
#include "platform/AudioEngine.hpp"  // the device listing
#include "platform/pulse/connection/PulseConnection.hpp"
#include "support/Tones.hpp"

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::Error;
using platform::HardwareSnapshot;
using platform::PCMBuffer;
using platform::SampleType;
using Clock = std::chrono::steady_clock;

struct NoListener : platform::CaptureListener {
    void captured(const PCMBuffer&) override {}
    void lost(double) override {}
    void moved(Move) override {}
    void stopped(const Error&) override {}
};

std::optional<HardwareSnapshot> listDevices() {
    return awaitAnswer<HardwareSnapshot>(
        [](auto done) { platform::listAudioDevices(std::move(done)); });
}

const platform::HardwareDevice* findDevice(const HardwareSnapshot& snapshot,
                                           const std::string& uid) {
    for (const auto& device : snapshot.devices) {
        if (device.uid == uid) return &device;
    }
    return nullptr;
}

class PulseMicrophoneTest : public LiveServer {
  protected:
    void SetUp() override {
        LiveServer::SetUp();
        if (HasFatalFailure()) return;
        // The process's one connection may still hold a context of an earlier test's server
        // until it notices that server is gone; wait until the listing reaches this one.
        ASSERT_TRUE(eventually([&] {
            const auto snapshot = listDevices();
            if (snapshot && findDevice(*snapshot, "fake_mic_b")) snapshot_ = *snapshot;
            return snapshot && findDevice(*snapshot, "fake_mic_b");
        })) << "the backend never saw the private server";
    }

    std::uint32_t idOf(const std::string& uid) const {
        const auto* device = findDevice(snapshot_, uid);
        EXPECT_NE(device, nullptr) << uid;
        return device ? device->id : 0;
    }

    HardwareSnapshot snapshot_;
};

TEST_F(PulseMicrophoneTest, ListsEachMicrophoneWithItsNameAndTheDefaultButNoMonitor) {
    ASSERT_EQ(snapshot_.devices.size(), 2u) << "monitors or feeds were listed as microphones";
    struct Expected {
        const char* uid;
        const char* name;
    };
    for (const Expected& expected :
         {Expected{"fake_mic_a", "Fake Mic A"}, Expected{"fake_mic_b", "Fake Mic B"}}) {
        const auto* device = findDevice(snapshot_, expected.uid);
        ASSERT_NE(device, nullptr) << expected.uid;
        EXPECT_EQ(device->name, expected.name);
        EXPECT_EQ(device->inputChannels, 2u);
    }
    EXPECT_EQ(snapshot_.defaultInput, idOf("fake_mic_a"));

    // Every call asks afresh: a new default shows without a restart, and a monitor as the server's
    // default source is no default microphone.
    struct DefaultCase {
        const char* source;
        std::optional<const char*> defaultUid;
    };
    for (const DefaultCase& change : {DefaultCase{"fake_mic_b", "fake_mic_b"},
                                      DefaultCase{"fixture_out.monitor", std::nullopt}}) {
        SCOPED_TRACE(change.source);
        server().pactl(std::string("set-default-source ") + change.source);
        const std::uint32_t expected = change.defaultUid ? idOf(*change.defaultUid) : 0;
        // PipeWire shows a new default to a client already connected a few milliseconds after
        // pactl returns, PulseAudio at once.
        std::optional<HardwareSnapshot> snapshot;
        EXPECT_TRUE(eventually([&] {
            snapshot = listDevices();
            return snapshot && (change.defaultUid ? snapshot->defaultInput == expected
                                                  : !snapshot->defaultInput);
        })) << "the default input never became "
            << change.defaultUid.value_or("none");
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->devices.size(), 2u);
    }
}

// No server at the address: every answer comes, and at once, rather than never.
TEST(PulseWithoutServer, ListingIsEmptyAndARecordingDoesNotStart) {
    char pattern[] = "/tmp/tavlo-live-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ScopedEnvironment environment;
    environment.isolatePulse(dir);
    environment.set("PULSE_SERVER", "unix:" + dir + "/no-server-here");

    const auto snapshot = listDevices();
    ASSERT_TRUE(snapshot) << "the listing never answered";
    EXPECT_TRUE(snapshot->devices.empty());
    EXPECT_FALSE(snapshot->defaultInput);

    auto capture = platform::makeAudioCapture(platform::CaptureRequest::input(std::nullopt),
                                              std::make_shared<NoListener>());
    const auto started = awaitAnswer<std::optional<Error>>(
        [&](auto done) { capture->start(std::move(done)); });
    ASSERT_TRUE(started) << "start never completed";
    ASSERT_TRUE(*started) << "start succeeded without a server";
    EXPECT_EQ((*started)->domain, "pulse");
    EXPECT_EQ((*started)->description, pa_strerror(PA_ERR_CONNECTIONREFUSED));

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tavlo::test
