/*
 * Tests runningProcesses against a fake process tree: the FakeProc fixture writes numbered folders
 * holding stat and cmdline files under a fresh temp folder and passes that folder as the root,
 * while one test reads the live list with the default root instead.
 */
#include "platform/processes.hpp"

#include <fstream>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvel::platform {
namespace {

class FakeProc : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep concurrent runs and separate tests from ever
        // sharing one folder.
        root_ = std::filesystem::temp_directory_path() /
                ("corvel-proc-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an interrupted earlier run left behind before the folder is made anew.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Parent folders are made first, so write("12/stat", ...) also creates folder 12; binary mode
    // keeps embedded NUL bytes as written.
    void write(const std::string& relative, const std::string& content) {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    std::filesystem::path root_;
};

TEST_F(FakeProc, ReadsNameArgumentAndStateOfEveryProcessFolder) {
    write("12/stat", "12 (voduve) S 1 12 12 0 -1");
    // The explicit length 21 keeps both embedded NULs, which a plain C string would cut at the
    // first; argv0 is expected to end at the first NUL.
    write("12/cmdline", std::string("/opt/v/voduve\0--flag\0", 21));
    // The expected name runs from the first opening parenthesis to the last closing one, and state
    // Z marks the zombie.
    write("13/stat", "13 (odd) (name) Z 1 13");  // a name with a blank and parentheses
    write("13/cmdline", "");
    write("14/stat", "garbage");  // unreadable lines are skipped
    // Only folders named by digits are read, so self and cpuinfo are ignored and exactly two
    // processes remain.
    write("self/stat", "99 (self) R 1");  // not a process number
    write("cpuinfo", "processor: 0");

    std::map<pid_t, ProcessInfo> byPid;
    for (auto& info : runningProcesses(root_)) byPid[info.pid] = info;
    ASSERT_EQ(byPid.size(), 2u);
    EXPECT_EQ(byPid[12].shortName, "voduve");
    EXPECT_EQ(byPid[12].argv0, "/opt/v/voduve");
    EXPECT_FALSE(byPid[12].zombie);
    EXPECT_EQ(byPid[13].shortName, "odd) (name");
    EXPECT_EQ(byPid[13].argv0, "");
    EXPECT_TRUE(byPid[13].zombie);
}

TEST_F(FakeProc, EntriesThatFailWhenReadAreLeftOutWithoutThrowing) {
    // A folder opens and then fails to read, as a process's files do when it exits between
    // the open and the read.
    std::filesystem::create_directories(root_ / "15/stat");
    write("16/stat", "16 (sh) S 1 16");
    // A cmdline that cannot be read keeps the process with an empty argv0, while an unreadable
    // stat (folder 15) drops it.
    std::filesystem::create_directories(root_ / "16/cmdline");

    std::vector<ProcessInfo> processes;
    ASSERT_NO_THROW(processes = runningProcesses(root_));
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].pid, 16);
    EXPECT_EQ(processes[0].shortName, "sh");
    EXPECT_EQ(processes[0].argv0, "");
}

TEST_F(FakeProc, MissingRootGivesAnEmptyList) {
    EXPECT_TRUE(runningProcesses(root_ / "missing").empty());
}

TEST(Processes, TheLiveListHoldsThisProcess) {
    bool found = false;
    for (const auto& info : runningProcesses()) found = found || info.pid == ::getpid();
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvel::platform
