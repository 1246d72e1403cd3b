#include "logon/pipe/cp_server_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/logging_fake.h"

namespace talvenor::logon::cp_server_supervisor {
namespace {

// A server that records what the supervisor asks of it.
struct ScriptedServer {
  std::vector<std::string> calls;
  bool start_result = true;
  bool start_throws = false;
  bool stop_throws = false;
  bool reconfigure_throws = false;
  std::function<void()> during_stop;
  Json roster = Json::object();

  void reconfigure(const Json& updates) {
    if (reconfigure_throws) throw std::runtime_error("bad roster");
    calls.push_back("reconfigure");
    roster = updates;
  }
  bool start() {
    calls.push_back("start");
    if (start_throws) throw std::runtime_error("no pipe");
    return start_result;
  }
  void stop(double timeout = 5.0) {
    calls.push_back("stop " + std::to_string(timeout).substr(0, 3));
    if (during_stop) during_stop();
    if (stop_throws) throw std::runtime_error("stuck");
  }
};

using Supervisor = BasicCpServerSupervisor<ScriptedServer>;

const Json ENABLED = {{"credential_provider", {{"credprov_enabled", true}}}};
const Json DISABLED = {{"credential_provider", {{"credprov_enabled", false}}}};

struct Rig {
  std::vector<std::shared_ptr<ScriptedServer>> built;
  std::vector<std::shared_ptr<ScriptedServer>> to_build;  // next ones; empty: a default server
  int build_nulls = 0;
  bool build_throws = false;
  std::vector<std::vector<RegistryWrite>> applied;
  bool apply_throws = false;
  int apply_result = 0;
  std::optional<Json> source_doc;
  int source_calls = 0;
  bool source_throws = false;
  core::logging::ScopedCapture cap{"talvenor_durer.cp_server_supervisor"};

  Supervisor make() {
    return Supervisor(
        [this]() -> std::shared_ptr<ScriptedServer> {
          if (build_throws) throw std::runtime_error("no executor");
          if (build_nulls > 0) {
            --build_nulls;
            return nullptr;
          }
          std::shared_ptr<ScriptedServer> s;
          if (!to_build.empty()) {
            s = to_build.front();
            to_build.erase(to_build.begin());
          } else {
            s = std::make_shared<ScriptedServer>();
          }
          built.push_back(s);
          return s;
        },
        [this](const std::vector<RegistryWrite>& w) {
          applied.push_back(w);
          if (apply_throws) throw std::runtime_error("hive locked");
          return apply_result;
        },
        [this]() -> std::optional<Json> {
          ++source_calls;
          if (source_throws) throw std::runtime_error("cache broken");
          return source_doc;
        });
  }
};

TEST(CpServerSupervisor, ExtractGroups) {
  struct Case {
    std::optional<Json> doc;
    std::optional<Json> cp;
    std::optional<Json> legacy;
  };
  const Json hints = {{"enabled", true}};
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
      {Json{{"credential_provider", "text"}}, Json("text"), std::nullopt},
      {Json{{"machine_settings", {{"x", 1}}}, {"logon_badge_hints", hints}}, std::nullopt, std::nullopt},
      {Json{{"machine_settings", {{"logon_badge_hints", hints}}}}, std::nullopt, hints},
      {Json{{"machine_settings", Json::object()}, {"logon_badge_hints", hints}}, std::nullopt, hints},
      {Json{{"machine_settings", "x"}, {"logon_badge_hints", hints}}, std::nullopt, hints},
      {Json{{"logon_badge_hints", Json::array()}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto [cp, legacy] = _extract_groups(c.doc);
    EXPECT_EQ(cp, c.cp) << (c.doc ? c.doc->dump() : "absent");
    EXPECT_EQ(legacy, c.legacy) << (c.doc ? c.doc->dump() : "absent");
  }
}

TEST(CpServerSupervisor, ConvergesTheServerToThePlan) {
  Rig r;
  Supervisor sup = r.make();
  EXPECT_EQ(sup.on_settings(DISABLED), "noop");
  EXPECT_EQ(r.applied.size(), 1u);  // the registry is written even with nothing to run
  EXPECT_EQ(r.applied[0].size(), 16u);
  EXPECT_TRUE(r.cap.messages().empty());

  EXPECT_EQ(sup.on_settings(ENABLED), "started");
  ASSERT_EQ(r.built.size(), 1u);
  EXPECT_EQ(r.built[0]->calls, (std::vector<std::string>{"reconfigure", "start"}));
  EXPECT_EQ(r.built[0]->roster["enabled"], true);  // configured before it started
  EXPECT_EQ(sup.server(), r.built[0]);

  EXPECT_EQ(sup.on_settings(ENABLED), "reconfigured");
  EXPECT_EQ(sup.on_settings(ENABLED), "reconfigured");
  EXPECT_EQ(r.cap.messages(), (std::vector<std::string>{"cp_supervisor: started (enabled=True)",
                                                        "cp_supervisor: reconfigured (enabled=True)",
                                                        "cp_supervisor: reconfigured (enabled=True)"}));

  // While it stops, readers already see no server.
  std::shared_ptr<ScriptedServer> seen_during_stop = r.built[0];
  r.built[0]->during_stop = [&] { seen_during_stop = sup.server(); };
  EXPECT_EQ(sup.on_settings(DISABLED), "stopped");
  EXPECT_EQ(seen_during_stop, nullptr);
  EXPECT_EQ(r.built[0]->calls.back(), "stop 5.0");

  // A later start builds a new server; the stopped one is never started again.
  EXPECT_EQ(sup.on_settings(ENABLED), "started");
  ASSERT_EQ(r.built.size(), 2u);
  EXPECT_EQ(std::count(r.built[0]->calls.begin(), r.built[0]->calls.end(), "start"), 1);
}

TEST(CpServerSupervisor, FailedBuildsAndStartsLeaveNoServer) {
  Rig r;
  r.build_nulls = 2;
  Supervisor sup = r.make();
  EXPECT_EQ(sup.on_settings(ENABLED), "unavailable");
  EXPECT_EQ(sup.on_settings(ENABLED), "unavailable");
  EXPECT_EQ(sup.on_settings(ENABLED), "started");
  EXPECT_TRUE(r.cap.contains("cp_supervisor: enabled but no server could be built - will retry on the next settings arrival"));
  EXPECT_TRUE(r.cap.contains("cp_supervisor: unavailable (enabled=True)"));

  Rig f;
  auto refusing = std::make_shared<ScriptedServer>();
  refusing->start_result = false;
  auto throwing = std::make_shared<ScriptedServer>();
  throwing->start_throws = true;
  throwing->stop_throws = true;
  f.to_build = {refusing, throwing};
  Supervisor sup2 = f.make();
  EXPECT_EQ(sup2.on_settings(ENABLED), "unavailable");
  EXPECT_EQ(refusing->calls, (std::vector<std::string>{"reconfigure", "start", "stop 1.0"}));
  EXPECT_EQ(sup2.server(), nullptr);
  EXPECT_EQ(sup2.on_settings(ENABLED), "unavailable");  // its clean-up stop failing is ignored
  EXPECT_TRUE(f.cap.contains("cp_supervisor: server start failed"));

  Rig b;
  b.build_throws = true;
  Supervisor sup3 = b.make();
  EXPECT_EQ(sup3.on_settings(ENABLED), "unavailable");
  EXPECT_TRUE(b.cap.contains("cp_supervisor: server build failed"));
}

TEST(CpServerSupervisor, FailuresAndTheirWords) {
  // A failing registry writer does not change the convergence.
  Rig r;
  r.apply_throws = true;
  Supervisor sup = r.make();
  EXPECT_EQ(sup.on_settings(ENABLED), "started");
  EXPECT_TRUE(r.cap.contains("cp_supervisor: registry apply failed"));

  // A failing reconfigure of the running server: noop, the server keeps running.
  r.built[0]->reconfigure_throws = true;
  EXPECT_EQ(sup.on_settings(ENABLED), "noop");
  EXPECT_TRUE(r.cap.contains("cp_supervisor: settings convergence failed"));
  EXPECT_EQ(sup.server(), r.built[0]);

  // A failing stop still forgets the server.
  r.built[0]->stop_throws = true;
  EXPECT_EQ(sup.on_settings(DISABLED), "stopped");
  EXPECT_EQ(sup.server(), nullptr);
  EXPECT_TRUE(r.cap.contains("cp_supervisor: server stop failed"));

  // A failing settings source writes nothing.
  Rig s;
  s.source_throws = true;
  Supervisor sup2 = s.make();
  EXPECT_EQ(sup2.on_settings(), "noop");
  EXPECT_TRUE(s.applied.empty());
}

TEST(CpServerSupervisor, SettingsSourceOnlyWithoutADocument) {
  Rig r;
  r.source_doc = ENABLED;
  Supervisor sup = r.make();
  EXPECT_EQ(sup.on_settings(), "started");
  EXPECT_EQ(r.source_calls, 1);
  EXPECT_EQ(sup.on_settings(std::nullopt), "stopped");  // given as absent: disabled, source not read
  EXPECT_EQ(sup.on_settings(Json("not a document")), "noop");
  EXPECT_EQ(r.source_calls, 1);
  EXPECT_TRUE(r.applied.back().empty());  // an absent group plans no writes
}

TEST(CpServerSupervisor, RepairRegistry) {
  Rig r;
  Supervisor sup = r.make();
  r.source_doc = Json::object();  // no credential_provider group: nothing planned
  EXPECT_EQ(sup.repair_registry(), 0);
  EXPECT_TRUE(r.applied.empty());

  r.source_doc = DISABLED;
  r.apply_result = 3;
  EXPECT_EQ(sup.repair_registry(), 3);
  EXPECT_EQ(r.cap.messages(),
            std::vector<std::string>{"cp_supervisor: repaired 3 drifted registry value(s) outside a settings change"});
  EXPECT_TRUE(r.built.empty());  // never touches a server

  r.source_throws = true;
  EXPECT_EQ(sup.repair_registry(), 0);
  EXPECT_TRUE(r.cap.contains("cp_supervisor: registry drift repair failed"));
}

TEST(CpServerSupervisor, ReadersNeverWaitBehindAnApplication) {
  Rig r;
  Supervisor sup = r.make();
  ASSERT_EQ(sup.on_settings(ENABLED), "started");
  std::atomic<bool> in_stop{false}, release{false};
  r.built[0]->during_stop = [&] {
    in_stop = true;
    while (!release) std::this_thread::yield();
  };
  std::thread applier([&] { sup.on_settings(DISABLED); });
  while (!in_stop) std::this_thread::yield();
  EXPECT_EQ(sup.server(), nullptr);  // answered while the application holds its lock
  release = true;
  applier.join();
}

}  // namespace
}  // namespace talvenor::logon::cp_server_supervisor
