// libFuzzer target: a management client whose device answers a call with the input,
// cut into IN reports (each a length byte, then that many bytes), followed by the
// call's proper last frame. The first input byte picks the operation. Every outcome
// but a crash, a sanitizer report or a wait past its budget is fine.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "devices/protocol/mgmt_hid.h"

namespace talvenor::devices::detail {
// The fuzz build leaves logging out; the lines are still formatted.
bool mgmt_log_enabled(std::string_view, int) noexcept { return true; }
void mgmt_log(std::string_view, int, const std::string&, bool) noexcept {}
}  // namespace talvenor::devices::detail

namespace {

using namespace talvenor;
using namespace talvenor::devices;

struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;
  std::vector<std::string> pending;  // this run's reports, sent on the first request
  bool closed = false;
  std::uint8_t op = 0;  // of the request being answered

  void push(std::string r) {
    std::lock_guard lock(mu);
    in.push_back(std::move(r));
    cv.notify_all();
  }
};

std::string frame(std::uint8_t sid, std::uint8_t op, std::uint8_t flags, std::string_view payload) {
  std::string r(IN_REPORT_SIZE, '\0');
  r[0] = static_cast<char>(INS_V2_RESP_INIT);
  r[1] = static_cast<char>(sid);
  r[3] = static_cast<char>(flags);
  r[4] = static_cast<char>(payload.size() >> 8);
  r[5] = static_cast<char>(payload.size() & 0xFF);
  r[7] = static_cast<char>(op);
  r.replace(HDR_SIZE, payload.size(), payload);
  return r;
}

class Writer final : public platform::hid::ReportConnection {
 public:
  explicit Writer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void write_report(std::span<const std::uint8_t> data, platform::hid::Deadline, std::stop_token) override {
    const auto f = decode(data);
    if (!f) return;
    std::vector<std::string> first;
    std::uint8_t op;
    {
      std::lock_guard lock(s_->mu);
      first.swap(s_->pending);
      if (f->ins == INS_V2_REQ_INIT) s_->op = f->op;
      op = s_->op;
    }
    for (std::string& r : first) s_->push(std::move(r));
    // Whatever the input did, the request's own last frame follows.
    s_->push(frame(f->sid, op, FLAG_FIRST | FLAG_LAST, {}));
  }
  std::vector<std::uint8_t> read_report(platform::hid::Deadline, std::stop_token) override { return {}; }
  void close() override {}

 private:
  std::shared_ptr<Script> s_;
};

class Reader final : public platform::hid::ReportConnection {
 public:
  explicit Reader(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void write_report(std::span<const std::uint8_t>, platform::hid::Deadline, std::stop_token) override {}
  std::vector<std::uint8_t> read_report(platform::hid::Deadline, std::stop_token cancel) override {
    std::unique_lock lock(s_->mu);
    std::stop_callback wake(cancel, [this] { s_->cv.notify_all(); });
    s_->cv.wait(lock, [&] { return !s_->in.empty() || s_->closed || cancel.stop_requested(); });
    if (s_->in.empty()) throw platform::OsError(ECANCELED);
    std::string r = std::move(s_->in.front());
    s_->in.pop_front();
    return {r.begin(), r.end()};
  }
  void close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Script> s_;
};

struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  MgmtHidClient client{std::make_unique<Writer>(script), std::make_unique<Reader>(script), 64};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;  // one client for the whole run: threads are not rebuilt per input
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::vector<std::string> reports;
  for (std::size_t i = 1; i < size && reports.size() < 80;) {
    const std::size_t n = data[i++];
    const std::size_t take = std::min(n, size - i);
    reports.emplace_back(reinterpret_cast<const char*>(data + i), take);
    i += take;
  }
  {
    std::lock_guard lock(rig->script->mu);
    rig->script->pending = std::move(reports);
  }
  const double t = 0.05;
  try {
    SessionScope s(rig->client.open_session());
    switch (selector % 8) {
      case 0: s->echo("fuzz", t); break;
      case 1: s->status(t); break;
      case 2: s->list_routes(t); break;
      case 3: s->adv_read(7, 32, t); break;
      case 4: s->adv_info(t); break;
      case 5: s->list_slots(t); break;
      case 6: s->tunnel_ping(ROUTE_SLOT_PRIMARY, {.timeout = t}); break;
      default: s->tunnel_forward(ROUTE_SLOT_PRIMARY, "blob", {.timeout = t, .poll_interval = 0}); break;
    }
  } catch (const std::exception&) {
    // Refusals, status errors and time-outs are outcomes, not faults.
  }
  return 0;
}
