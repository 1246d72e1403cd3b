// The scripted agent (tests/fixtures/scripted_agent.py) on a private pipe folder, for the
// window benches: started with a reply script, stopped at the end; its record of requests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local/control_client.h"
#include "tests/fixtures/scratch.h"
#include "ui/control_link.h"

extern char** environ;

namespace talvenor::bench {

class ScriptedAgent {
 public:
  // `replies`: cmd -> list of steps, as the script takes them.
  explicit ScriptedAgent(const ui::LinkJson& replies, int limit = 8) {
    namespace fs = std::filesystem;
    const fs::path script = script_path();
    if (script.empty()) {
      why_ = "tests/fixtures/scripted_agent.py is not found above the executable";
      return;
    }
    run_ = dir_.path() / "run";
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    std::ofstream(dir_.path() / "script.json") << ui::LinkJson{{"limit", limit}, {"replies", replies}}.dump();
    const std::string agent = script.string(), folder = run_.string(), s = (dir_.path() / "script.json").string(),
                      r = record_path().string();
    const char* argv[] = {"/usr/bin/python3", agent.c_str(), folder.c_str(), s.c_str(), r.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      why_ = "python3 did not start";
      return;
    }
    // A loaded machine starts Python slowly: the wait is long, and ends early if the script ends.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(socket()) && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "the script ended before it listened";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(socket())) why_ = "no socket after 30 s";
  }
  ~ScriptedAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  bool ok() const { return pid_ > 0 && std::filesystem::exists(socket()); }
  // Why it is not ok ("" when it is).
  std::string why() const { return ok() ? std::string() : why_.empty() ? std::string("no socket") : why_; }
  std::string socket() const { return (run_ / "TalvenorDurerControl").string(); }
  std::shared_ptr<ui::ControlLink> link() const {
    return std::make_shared<ui::PipeControlLink>(local::control_client::ControlClient(socket()));
  }
  std::filesystem::path record_path() const { return dir_.path() / "record.jsonl"; }
  // Every request recorded so far, in order.
  std::vector<ui::LinkJson> requests() const {
    std::vector<ui::LinkJson> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) out.push_back(ui::LinkJson::parse(line, nullptr, false));
    return out;
  }

  static ui::LinkJson step(ui::LinkJson reply) { return {{"reply", std::move(reply)}}; }

 private:
  // Found from the executable up: the build tree lies inside the source tree.
  static std::filesystem::path script_path() {
    std::error_code ec;
    for (auto dir = std::filesystem::canonical("/proc/self/exe", ec).parent_path(); !ec && dir != dir.root_path();
         dir = dir.parent_path()) {
      const auto candidate = dir / "tests/fixtures/scripted_agent.py";
      if (std::filesystem::exists(candidate)) return candidate;
    }
    return {};
  }

  talvenor::testing::TempDir dir_{"bench-agent"};
  std::filesystem::path run_;
  pid_t pid_ = -1;
  std::string why_;
};

// The list_releases requests of a record, from index `from` on, as (kind, channel, hw, address).
struct ListCall {
  std::string kind;
  std::optional<std::string> channel;
  std::optional<std::int64_t> hw;
  std::optional<std::string> channel_url;
};
inline std::vector<ListCall> list_calls(const std::vector<ui::LinkJson>& records, std::size_t from = 0) {
  std::vector<ListCall> out;
  for (std::size_t i = from; i < records.size(); ++i) {
    const ui::LinkJson& r = records[i];
    if (!r.is_object() || r.value("cmd", "") != "list_releases") continue;
    ListCall c;
    c.kind = r.value("kind", "");
    if (r.contains("channel") && r["channel"].is_string()) c.channel = r["channel"].get<std::string>();
    if (r.contains("hw_version") && r["hw_version"].is_number_integer()) c.hw = r["hw_version"].get<std::int64_t>();
    if (r.contains("channel_url") && r["channel_url"].is_string()) c.channel_url = r["channel_url"].get<std::string>();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace talvenor::bench
