// Each shipped host started on a damaged enrollment.json, or a folder at its name: it is
// kept aside for a person, said once as a WARNING naming both names, and the machine enrols
// afresh with its console, the enrollment thread neither ending nor restarted.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/sandboxed_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using talvenor::testing::ConsoleStub;
using talvenor::testing::eventually;
using talvenor::testing::read_file;
using Route = ConsoleStub::Route;

TEST(DamagedEnrollmentState, EachHostSetsItAsideOnceAndEnrolsAfresh) {
  struct Case {
    const char* program;
    std::vector<std::string> ended;  // what the host says when the enrollment thread ends or is restarted
  };
  const Case cases[] = {
      {"TalvenorDurerService", {"enrollment_tick_error", "THREAD EnrollmentService: crashed", "CRASH-LOOPING"}},
      {"TalvenorDurerServiceV2", {"enrollment_tick_error", "Exception in thread enrollment", "restarting_dead_service"}},
  };
  const std::string damaged = R"({"machine_id": "m-1", "enrolled": tru)";
  for (int run = 0; run < 4; ++run) {
    const Case& c = cases[run % 2];
    const bool folder = run >= 2;
    SCOPED_TRACE(c.program);
    SCOPED_TRACE(folder ? "a folder" : "damaged contents");
    ConsoleStub console;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const Json token = {{"api_token", "tok"}, {"expires_at", now + 86400}, {"effective_settings", Json::object()}};
    Json enrolled = token;
    enrolled["status"] = "auto_enrolled";
    enrolled["org_id"] = "org-1";
    console.set_reply(Route::Enroll, {200, enrolled.dump()});
    console.set_reply(Route::MintToken, {200, token.dump()});
    // TALVENOR_MEASURED_SERVICE(_V2) name other builds of the programs to measure.
    const char* measured = std::getenv(run % 2 == 0 ? "TALVENOR_MEASURED_SERVICE" : "TALVENOR_MEASURED_SERVICE_V2");
    const fs::path prog =
        measured != nullptr && *measured != '\0' ? fs::path(measured) : fs::path(TALVENOR_BINARY_DIR) / c.program;
    talvenor::testing::SandboxedAgent agent("damaged-enrollment", console, prog,
                                            {"debug"});
    if (!agent.why_not().empty()) GTEST_SKIP() << agent.why_not();
    const fs::path state = agent.data_dir() / "enrollment.json";
    fs::create_directories(agent.data_dir());
    fs::permissions(agent.data_dir(), fs::perms::owner_all, fs::perm_options::replace);
    if (folder) {
      fs::create_directories(state);
      std::ofstream(state / "inside") << damaged;
    } else {
      std::ofstream(state) << damaged;
    }

    agent.start();
    // Enrolled afresh: the console took a knock and then minted the machine's token.
    EXPECT_TRUE(eventually([&] { return console.request_count(Route::MintToken) > 0; }, 60s)) << agent.output();
    EXPECT_GE(console.request_count(Route::Enroll), 1u);
    std::chrono::steady_clock::duration took{};
    EXPECT_EQ(agent.stop(SIGINT, 20s, took), 0);

    std::vector<std::string> said;
    std::istringstream out(agent.output());
    for (std::string line; std::getline(out, line);)
      if (line.find("enrollment_state_unreadable_set_aside") != std::string::npos) said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << agent.output();
    EXPECT_TRUE(said[0].find("WARNING") != std::string::npos || said[0].find("\"warning\"") != std::string::npos)
        << said[0];
    EXPECT_NE(said[0].find(state.string()), std::string::npos) << said[0];
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(agent.data_dir()))
      if (e.path().filename().string().starts_with("enrollment.json.unreadable-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(said[0].find(kept[0].string()), std::string::npos) << said[0];
    EXPECT_EQ(read_file(folder ? kept[0] / "inside" : kept[0]), damaged);
    EXPECT_NE(read_file(state), damaged);  // the new enrollment's
    for (const std::string& words : c.ended) EXPECT_FALSE(agent.says(words)) << words << "\n" << agent.output();
  }
}

}  // namespace
