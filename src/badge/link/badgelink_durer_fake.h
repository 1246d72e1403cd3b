// Fakes for the console client's tests: a recording console, an
// organisation that issues this machine's credential, and an event sink.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "badge/link/badgelink_durer.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/console/qdm_ca.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badgelink_durer::test {

struct FakeConsole {
  std::mutex mu;  // guards the members below
  std::vector<std::pair<std::string, Json>> calls;
  std::function<Json(const std::string& path, const Json& body)> answer;

  QdmPost post() {
    return [this](const std::string& path, const Json& body) {
      std::function<Json(const std::string&, const Json&)> a;
      {
        std::lock_guard lock(mu);
        calls.emplace_back(path, body);
        a = answer;
      }
      return a ? a(path, body) : Json::object();
    };
  }
  std::vector<std::pair<std::string, Json>> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

struct RecordedEvent {
  Json data;
  std::string type;
  Json before;
  Json after;
};

struct FakeSink {
  std::mutex mu;  // guards the members below; pairs with cv
  std::condition_variable cv;
  std::vector<RecordedEvent> events;
  std::vector<std::pair<std::string, std::int64_t>> connects;
  std::function<void()> on_connect;  // may throw

  EventSink sink() {
    EventSink s;
    s.add_event = [this](const Json& d, const std::string& t, const Json& b, const Json& a) {
      std::lock_guard lock(mu);
      events.push_back({d, t, b, a});
      cv.notify_all();
    };
    s.force_connect_badge = [this](const std::string& mac, std::int64_t ms) {
      {
        std::lock_guard lock(mu);
        connects.emplace_back(mac, ms);
      }
      if (on_connect) on_connect();
    };
    return s;
  }
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
};

// This machine's enrollment identity store and an organisation that issues
// its DURER credential.
struct Org {
  talvenor::testing::TempDir dir{"badgelink-durer"};
  EnrollmentStore store = std::make_shared<cloud::KeyStore>(dir.path() / "enrollment", true);
  badgelink::qdm_ca::OrgCA ca =
      badgelink::qdm_ca::OrgCA::create("acme", std::make_shared<badgelink::InMemoryKeyStore>());

  Bytes machine_pub() { return MachineKeyStore(store).public_key(DURER_HANDLE); }
  Json block() {
    Json b = Json::object();
    b["durer_credential"] = _b64(ca.issue_durer(machine_pub()).encode());
    b["org_anchor"] = _b64(ca.anchor_pub());
    return b;
  }
  Json response(const Json& block) { return Json{{"api_token", "t"}, {"badgelink", block}}; }
};

}  // namespace talvenor::badge::badgelink_durer::test
