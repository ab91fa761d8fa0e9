/*
 * Checks how the helper program is found on disk, started, spoken to through pipes and waited for.
 * The search runs on empty script files in a scratch folder, while the process tests start the
 * real /bin/cat, which sends back what it is given and ends when its input does.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "HelperProcess.hpp"
#include "support/RecordRun.hpp"

namespace tavlo::record {
namespace {

namespace fs = std::filesystem;

void makeFile(const fs::path& path, bool executable) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before its mode is set.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

TEST(FindHelper, BesideItselfFirstThenTheBuildTree) {
    test::ScratchDir dir;
    const auto self = dir.path() / "Sources" / "tavlo-record" / "tavlo-record";
    makeFile(self, true);
    EXPECT_FALSE(findHelper(self.string())) << "nothing there yet";

    // The build tree keeps each program in a folder of its own name, so this one is reached from
    // the folder next to the one that holds self.
    const auto inBuildTree = dir.path() / "Sources" / "TavloDodurod" / "TavloDodurod";
    makeFile(inBuildTree, false);
    EXPECT_FALSE(findHelper(self.string())) << "not executable";
    ::chmod(inBuildTree.c_str(), 0755);
    EXPECT_EQ(findHelper(self.string()), inBuildTree.string());

    fs::create_directories(self.parent_path() / "TavloDodurod");  // a folder is no helper
    EXPECT_EQ(findHelper(self.string()), inBuildTree.string());
    // The folder has to go first, as a file of the same name could not be created while it stands.
    fs::remove(self.parent_path() / "TavloDodurod");

    const auto beside = self.parent_path() / "TavloDodurod";
    makeFile(beside, true);
    EXPECT_EQ(findHelper(self.string()), beside.string());
}

TEST(HelperProcess, ReportsAHelperThatCannotStart) {
    test::ScratchDir dir;
    const auto notExecutable = dir.path() / "helper";
    makeFile(notExecutable, false);
    // One path does not exist and the other lacks execute permission; start itself must report
    // both, rather than leave a child that exits at once.
    for (const auto& path : {std::string("/nonexistent/TavloDodurod"), notExecutable.string()}) {
        HelperProcess helper;
        EXPECT_FALSE(helper.start(path)) << path;
        EXPECT_NE(helper.error().find("cannot start " + path), std::string::npos) << helper.error();
        EXPECT_LT(helper.outputFd(), 0);
    }
}

TEST(HelperProcess, TalksOverPipesAndReportsHowItEnded) {
    HelperProcess helper;
    // cat echoes our command to its stdout, then ends with its input.
    ASSERT_TRUE(helper.start("/bin/cat")) << helper.error();
    ASSERT_TRUE(helper.send("quit"));
    // cat ends at the end of its input. Without this its output would stay open and the loop below
    // would not see a read of 0.
    helper.closeInput();
    std::string echoed;
    ASSERT_TRUE(test::eventually([&] {
        char buffer[64];
        const ssize_t n = ::read(helper.outputFd(), buffer, sizeof buffer);
        if (n > 0) echoed.append(buffer, static_cast<std::size_t>(n));
        // Only 0 means the end of the output. A negative result, such as nothing to read yet,
        // leads to another try.
        return n == 0;
    }));
    EXPECT_EQ(echoed, "quit\n");
    const auto status =
        helper.waitForExit(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(status, "exited with status 0");
    EXPECT_TRUE(helper.exitedCleanly());
    EXPECT_FALSE(helper.send("late")) << "input is closed";
}

TEST(HelperProcess, KillIsReportedAsSuch) {
    HelperProcess helper;
    ASSERT_TRUE(helper.start("/bin/cat"));
    helper.kill();
    const auto status =
        helper.waitForExit(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("killed by signal 9")) << *status;
    EXPECT_FALSE(helper.exitedCleanly());
}

}  // namespace
}  // namespace tavlo::record
