#pragma once

// A fixture whose every test runs against a private audio server of its own (PrivateServer.hpp).
// A server that cannot start fails the test.

#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include "live/PrivateServer.hpp"

namespace tavlo::test {

class LiveServer : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            server_.emplace();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }

    void TearDown() override { server_.reset(); }

    PrivateServer& server() { return *server_; }

  private:
    std::optional<PrivateServer> server_;
};

}  // namespace tavlo::test
