// The backend's one connection against a server that accepts the connection and then says
// nothing, as a stopped process does.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "live/LiveServer.hpp"
#include "live/LiveWaits.hpp"
#include "platform/pulse/connection/PulseConnection.hpp"

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;
using platform::pulse::PulseConnection;

// Whether a context reached the use; absent when none came within the deadline.
std::optional<bool> connects(std::chrono::milliseconds deadline) {
    return awaitAnswer<bool>(
        [](platform::Completion<bool> done) {
            PulseConnection::instance().withContext(
                [done = std::move(done)](pa_context* context) { done(context != nullptr); });
        },
        deadline);
}

class SilentServer : public LiveServer {
  protected:
    void TearDown() override {
        if (stopped_) ::kill(server().serverPid(), SIGCONT);
        PulseConnection::instance().shutdown();
        LiveServer::TearDown();
    }
    void stopServer() {
        ASSERT_EQ(::kill(server().serverPid(), SIGSTOP), 0);
        stopped_ = true;
    }
    void resumeServer() {
        ASSERT_EQ(::kill(server().serverPid(), SIGCONT), 0);
        stopped_ = false;
    }

  private:
    bool stopped_ = false;
};

TEST_F(SilentServer, AConnectionThatIsNeverAnsweredGivesUpAndTheNextOneStartsAfresh) {
    stopServer();
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = connects(10s);
    ASSERT_TRUE(answer) << "the waiting use was never called";
    EXPECT_FALSE(*answer);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 7s);

    resumeServer();
    const auto again = connects(10s);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again) << "no fresh connection once the server answers again";
}

}  // namespace
}  // namespace tavlo::test
