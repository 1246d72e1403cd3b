// What the benchmarks that start the agent and leave it at rest share: the console that
// enrols it and names its broker, and starting and stopping the processes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::bench {

// A program of the build: bench programs live in <build>/bench/, the services in <build>/.
inline std::filesystem::path build_binary(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / name;
}

inline bool alive(pid_t pid, int* status = nullptr) {
  int st = 0;
  const bool running = ::waitpid(pid, &st, WNOHANG) == 0;
  if (status != nullptr) *status = st;
  return running;
}

// SIGINT, ten seconds, then SIGKILL.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGINT);
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (alive(pid)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A console that enrols the machine at once and names the broker, as the service's at-rest
// check does. `bridge_settings`, when given, is the settings document's section of that name.
// With `event_ingestion` off the broker takes no events: the agent uploads them over REST.
// `broker_host` names the broker's address (a name the agent looks up, when not an address).
inline void serve_console(talvenor::testing::ConsoleStub& console, const talvenor::cloud::mqtt::testing::Mosquitto& broker,
                          const std::optional<nlohmann::json>& bridge_settings = std::nullopt,
                          bool event_ingestion = true, const std::string& broker_host = "127.0.0.1") {
  using Json = nlohmann::json;
  using talvenor::cloud::mqtt::testing::Mosquitto;
  using Route = talvenor::testing::ConsoleStub::Route;
  const Json mqtt = {{"host", broker_host},        {"port", broker.plain_port()},
                     {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD},
                     {"topic_prefix", "rest"},     {"transport", "tcp"},
                     {"tls", false},               {"event_ingestion", event_ingestion}};
  Json settings = {{"machine_settings", {{"mqtt", mqtt}}}};
  if (bridge_settings) settings["bridge_settings"] = *bridge_settings;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Json answer = {{"api_token", "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJyZXN0In0.c2ln"},
                       {"expires_at", now + 86400},
                       {"effective_settings", settings}};
  Json enrolled = answer;
  enrolled["status"] = "auto_enrolled";
  enrolled["org_id"] = "rest";
  console.set_reply(Route::Enroll, {200, enrolled.dump()});
  console.set_reply(Route::MintToken, {200, answer.dump()});
  console.set_reply(Route::Settings, {200, settings.dump()});
  console.set_reply(Route::MqttToken,
                    {200, Json{{"expires_at", now + 86400}, {"effective_settings", settings}}.dump()});
}

}  // namespace talvenor::bench
