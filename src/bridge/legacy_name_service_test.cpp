#include "bridge/legacy_name_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>

#include "core/logging_fake.h"
#include "platform/processes_fake.h"
#include "platform/std_streams.h"
#include "tests/fixtures/named_child.h"
#include "tests/fixtures/only_these_processes.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
using platform::FakeProcesses;
using platform::ProcessInfo;
using platform::ProcessNameSource;

constexpr const char* NAME = "TalvenorComputerNameService.exe";
constexpr const char* KILL_ERROR = "Error killing TalvenorComputerNameService.exe";
constexpr const char* REMOVE_ERROR = "Error removing TalvenorComputerNameService.exe from System32";

ProcessInfo process(int pid, std::string name, ProcessNameSource source = ProcessNameSource::Executable,
                    bool kernel = false) {
  return ProcessInfo{pid, std::move(name), source, static_cast<std::uint64_t>(pid) * 10, kernel};
}

// Captures the bridge service's log and standard error for one call.
class LegacyNameServiceTest : public ::testing::Test {
 protected:
  LegacyNameServiceTest() : log_("talvenor_durer.bridge_service") {
    saved_stderr_ = platform::std_stream(platform::StdStreamName::Stderr);
    platform::set_std_stream(platform::StdStreamName::Stderr, stderr_);
  }
  ~LegacyNameServiceTest() override { platform::set_std_stream(platform::StdStreamName::Stderr, saved_stderr_); }

  std::filesystem::path program() const { return dir_.path() / NAME; }
  void install_program() const { std::ofstream(program()) << "MZ"; }
  std::vector<std::string> errors() { return log_.handler().messages_at(core::logging::ERROR); }
  std::vector<std::string> infos() { return log_.handler().messages_at(core::logging::INFO); }

  testing::TempDir dir_{"procs"};
  core::logging::ScopedCapture log_;
  std::shared_ptr<platform::MemoryTextStream> stderr_ = std::make_shared<platform::MemoryTextStream>();
  std::shared_ptr<platform::TextStream> saved_stderr_;
};

TEST_F(LegacyNameServiceTest, NothingToDoLogsAndWritesNothing) {
  FakeProcesses procs;
  procs.put(process(1, "systemd"));
  disable_TalvenorComputerNameServiceExe(procs, program());
  EXPECT_EQ(log_.handler().size(), 0u);
  EXPECT_EQ(stderr_->contents(), "");
  EXPECT_TRUE(procs.killed().empty());
}

TEST_F(LegacyNameServiceTest, KillsEveryExactMatchAndRemovesTheFile) {
  FakeProcesses procs;
  procs.put(process(10, NAME));
  procs.put(process(11, "talvenorcomputernameservice.exe"));
  procs.put(process(12, "TalvenorComputerNameService.exe.bak"));
  procs.put(process(13, NAME, ProcessNameSource::Comm));                // short fallback: refused
  procs.put(process(14, NAME, ProcessNameSource::Executable, true));    // kernel thread
  procs.put(process(15, NAME));
  procs.put(process(16, NAME));
  procs.end_before_inspect(16);  // listed, ended before it was examined
  install_program();

  disable_TalvenorComputerNameServiceExe(procs, program());

  EXPECT_EQ(procs.killed(), (std::vector<int>{10, 15}));
  EXPECT_EQ(infos(), (std::vector<std::string>{std::string("Killing ") + NAME, std::string("Killing ") + NAME}));
  EXPECT_TRUE(errors().empty());
  EXPECT_FALSE(std::filesystem::exists(program()));
  EXPECT_EQ(stderr_->contents(), "");
}

TEST_F(LegacyNameServiceTest, AnErrorStopsTheWalkButTheFileIsStillRemoved) {
  struct Case {
    const char* what;
    bool fail_inspect;  // else the kill is refused
  } cases[] = {{"inspect fails", true}, {"kill refused", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    FakeProcesses procs;
    procs.put(process(20, NAME));
    procs.put(process(21, "other"));
    procs.put(process(22, NAME));
    if (c.fail_inspect) procs.fail_inspect(21, EIO);
    else procs.fail_kill(20, EPERM);
    install_program();

    disable_TalvenorComputerNameServiceExe(procs, program());

    EXPECT_EQ(errors(), (std::vector<std::string>{KILL_ERROR}));
    EXPECT_EQ(procs.killed(), c.fail_inspect ? std::vector<int>{20} : std::vector<int>{});
    // Process 22 is never looked at in this call.
    auto inspected = procs.inspected();
    EXPECT_EQ(std::count(inspected.begin(), inspected.end(), 22), 0);
    EXPECT_NE(stderr_->contents().find(c.fail_inspect ? "Input/output error" : "Operation not permitted"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(program()));
  }
}

TEST_F(LegacyNameServiceTest, AnUnreadableProcessListIsAKillError) {
  FakeProcesses procs;
  procs.set_unavailable(true);
  disable_TalvenorComputerNameServiceExe(procs, program());
  EXPECT_EQ(errors(), (std::vector<std::string>{KILL_ERROR}));
  EXPECT_NE(stderr_->contents().find("no process list"), std::string::npos);
}

TEST_F(LegacyNameServiceTest, AFileThatCannotBeDeletedIsReportedOnEveryCall) {
  // A non-empty folder in its place cannot be removed, even by root.
  std::filesystem::create_directories(program() / "held");
  FakeProcesses procs;
  for (int call = 1; call <= 2; ++call) {
    disable_TalvenorComputerNameServiceExe(procs, program());
    EXPECT_EQ(errors(), std::vector<std::string>(call, REMOVE_ERROR));
  }
  const std::string err = stderr_->contents();
  EXPECT_NE(err.find("cannot remove program file"), std::string::npos) << err;
  EXPECT_NE(err.find(program().string()), std::string::npos) << err;
  std::filesystem::remove(program() / "held");
  disable_TalvenorComputerNameServiceExe(procs, program());
  EXPECT_EQ(errors().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(program()));
}

TEST_F(LegacyNameServiceTest, EndsTheRunningProgramAndLeavesOthersRunning) {
  const std::filesystem::path system32 = dir_.path() / "Windows" / "System32";
  std::filesystem::create_directories(system32);
  testing::TempDir other_dir("procs-other");
  testing::NamedChild legacy(system32, NAME);
  testing::NamedChild other(other_dir.path(), "OtherNameService.exe");
  testing::NamedChild cased(other_dir.path(), "talvenorcomputernameservice.exe");

  ::setenv("PROGRAMDATA", dir_.path().c_str(), 1);
  const std::filesystem::path mapped = legacy_name_service_program();
  ::unsetenv("PROGRAMDATA");
  EXPECT_EQ(mapped, legacy.program());

  // The real process facility, but only our children listed: a test beside
  // this one may run a program of the same name.
  testing::OnlyTheseProcesses procs({legacy.pid(), other.pid(), cased.pid()});
  disable_TalvenorComputerNameServiceExe(procs, mapped);

  EXPECT_EQ(legacy.wait_end(5s), SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(legacy.program()));
  EXPECT_TRUE(other.running());
  EXPECT_TRUE(cased.running());
  EXPECT_EQ(infos(), (std::vector<std::string>{std::string("Killing ") + NAME}));
  EXPECT_TRUE(errors().empty()) << stderr_->contents();
}

}  // namespace
}  // namespace talvenor::bridge
