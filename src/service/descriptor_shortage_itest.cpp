// Each shipped host started with almost no descriptors to spare, the limit
// lifted 75 s later (past the second host's three quick restarts): the local HTTPS service and enrollment come back within
// a few minutes, the process never having ended, where they used to stay
// gone (the first host's server ended for the run; the second host's
// services DEAD after three restarts).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "core/process.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/sandboxed_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::ConsoleStub;
using talvenor::testing::eventually;
using Route = ConsoleStub::Route;
using Clock = std::chrono::steady_clock;

// TALVENOR_MEASURED_SERVICE(_V2) name other builds of the programs to
// measure (the Release ones, or older ones).
fs::path program(const char* env, const char* name) {
  const char* other = std::getenv(env);
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TALVENOR_BINARY_DIR) / name;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool alive(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

void shortage_lifted(const fs::path& prog) {
#if defined(__SANITIZE_ADDRESS__)
  // Run on the Release tree's programs (TALVENOR_MEASURED_SERVICE and _V2 name them).
  if (prog.parent_path() == fs::path(TALVENOR_BINARY_DIR))
    GTEST_SKIP() << "UBSan checks an object's type by writing its memory into a pipe of its own, so in a "
                    "program with no descriptor left it takes every object for a stranger and ends it";
#endif
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  {
    ASSERT_TRUE(fs::exists(prog)) << prog;
    ConsoleStub console;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const nlohmann::ordered_json token = {{"api_token", "tok"}, {"expires_at", now + 86400}, {"effective_settings", nlohmann::ordered_json::object()}};
    nlohmann::ordered_json enrolled = token;
    enrolled["status"] = "auto_enrolled";
    enrolled["org_id"] = "org-1";
    console.set_reply(Route::Enroll, {200, enrolled.dump()});
    console.set_reply(Route::MintToken, {200, token.dump()});
    talvenor::testing::SandboxedAgent agent("descriptor-shortage", console, "/usr/bin/prlimit",
                                            {"--nofile=24:4096", "--", prog.string(), "debug"});
    if (!agent.why_not().empty()) GTEST_SKIP() << agent.why_not();
    const int port = free_port();
    agent.set_env("DURER_PORT", std::to_string(port));
    agent.start();
    const pid_t pid = agent.pid();
    // The shortage: nothing listens, nothing enrols.
    std::this_thread::sleep_for(75s);
    ASSERT_TRUE(alive(pid)) << agent.output();
    const std::size_t enrolls = console.request_count(Route::Enroll) + console.request_count(Route::MintToken);
    talvenor::core::ProcessOptions o;
    o.timeout = 10s;
    const auto lifted = talvenor::core::run_process({"/usr/bin/prlimit", "--pid", std::to_string(pid), "--nofile=4096:4096"}, o);
    ASSERT_EQ(lifted.exit_code, 0) << lifted.output;
    const auto t0 = Clock::now();
    EXPECT_TRUE(eventually([&] { return listening(port) || !alive(pid); }, 150s)) << agent.output();
    const auto https_after = Clock::now() - t0;
    EXPECT_TRUE(eventually(
        [&] { return console.request_count(Route::Enroll) + console.request_count(Route::MintToken) > enrolls || !alive(pid); },
        150s - (Clock::now() - t0)))
        << agent.output();
    const auto enrol_after = Clock::now() - t0;
    EXPECT_TRUE(alive(pid)) << agent.output();
    std::cout << prog.filename().string() << ": local HTTPS back "
              << std::chrono::duration_cast<std::chrono::seconds>(https_after).count() << " s, enrollment back "
              << std::chrono::duration_cast<std::chrono::seconds>(enrol_after).count() << " s after the limit was lifted\n";
    std::chrono::steady_clock::duration took{};
    agent.stop(SIGINT, 30s, took);
  }
}

TEST(DescriptorShortage, TheFirstHostsLocalHttpsServiceAndEnrollmentComeBackOnceTheLimitIsLifted) {
  shortage_lifted(program("TALVENOR_MEASURED_SERVICE", "TalvenorDurerService"));
}

TEST(DescriptorShortage, TheSecondHostsLocalHttpsServiceAndEnrollmentComeBackOnceTheLimitIsLifted) {
  shortage_lifted(program("TALVENOR_MEASURED_SERVICE_V2", "TalvenorDurerServiceV2"));
}

}  // namespace
