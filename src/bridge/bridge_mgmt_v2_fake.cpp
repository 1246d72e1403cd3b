/*
 * Runs a virtual bridge behind a node of the virtual HID bus, so management clients can talk to it
 * without hardware. A report written to the node goes to the bridge, and the bridge's replies come
 * back as the node's input reports. The rig keeps the bridge, bus, node and node path together;
 * device objects and clients are opened from that path. Separately, the hanging gate builds
 * clients on stub connections that share one release flag, which holds their close until it is
 * set. A polling helper waits for conditions that other threads bring about.
 */
#include "bridge/bridge_mgmt_v2_fake.h"

#include <cerrno>
#include <thread>
#include <utility>

#include "devices/protocol/fido_hid_diag.h"

namespace talvenor::bridge {

namespace {

// Both sizes go into the node's report descriptor and are used again when clients are opened, so
// the two sides must change together.
constexpr std::size_t IN_SIZE = 240;
constexpr std::size_t OUT_SIZE = 64;

// The connection is opened from a fresh lookup of `node_path`, while the device stores the
// descriptor the caller passes. The two may therefore name different paths, which device_with_path
// relies on.
std::shared_ptr<devices::DebugHidDevice> make_device(platform::hid::VirtualHidBus& bus,
                                                     const std::string& node_path,
                                                     devices::fido_hid::HidDescriptor descriptor) {
  auto conn = devices::fido_hid::open_connection(
      bus, devices::fido_hid_diag::get_descriptor(bus, node_path, true));
  return std::make_shared<devices::DebugHidDevice>(std::move(descriptor), std::move(conn));
}

}  // namespace

VirtualBridgeRig::VirtualBridgeRig(std::shared_ptr<platform::hid::VirtualHidBus> bus,
                                   devices::VirtualBridgeOptions options, int number)
    : bridge(std::make_shared<devices::VirtualBridge>(options)),
      bus_(bus ? std::move(bus) : std::make_shared<platform::hid::VirtualHidBus>()) {
  platform::hid::HidNodeRecord rec;
  rec.number = number;
  rec.vid = 0x1915;
  rec.pid = 0x520B;
  rec.product_name = std::string(devices::fido_hid::DEBUG_PRODUCT_NAME);
  rec.serial_number = std::string(devices::fido_hid::DEBUG_SERIAL_NUMBER);
  // The node's handler holds the bridge weakly, because the node can be kept alive through node()
  // or a shared bus. Once the bridge is gone, reports written to the node are dropped without a
  // reply.
  std::weak_ptr<devices::VirtualBridge> weak = bridge;
  node_ = bus_->plug(rec, platform::hid::make_report_descriptor(0xF1DC, 1, IN_SIZE, OUT_SIZE),
                     [weak](platform::hid::VirtualHidDevice& d, std::span<const std::uint8_t> report) {
                       auto b = weak.lock();
                       if (!b) return;
                       const auto replies = b->handle_out_packet(
                           std::string_view(reinterpret_cast<const char*>(report.data()), report.size()));
                       // One output report can yield no reply or several; each string becomes its
                       // own input report, in the order the bridge gave them.
                       for (const std::string& r : replies)
                         d.push_input(std::span<const std::uint8_t>(
                             reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
                     });
  // The path is read back from the plugged node, since `number` may be -1 and then doesn't tell
  // which node was taken.
  path_ = node_->path();
}

VirtualBridgeRig::~VirtualBridgeRig() {
  bridge->stop();
  // The bus may be shared and outlive the rig, so dropping the rig's pointers would not be enough
  // to take the node off it.
  node_->unplug();
}

std::shared_ptr<devices::DebugHidDevice> VirtualBridgeRig::device() const {
  return make_device(*bus_, path_, devices::fido_hid_diag::get_descriptor(*bus_, path_, true));
}

std::shared_ptr<devices::DebugHidDevice> VirtualBridgeRig::device_with_path(std::string path) const {
  // Only the path in the descriptor is replaced. The connection still goes to path_, so `path`
  // need not exist on the bus.
  devices::fido_hid::HidDescriptor d = devices::fido_hid_diag::get_descriptor(*bus_, path_, true);
  d.path = std::move(path);
  return make_device(*bus_, path_, std::move(d));
}

MgmtClientPtr VirtualBridgeRig::open_client_on() const {
  // The client takes its write connection first and its read connection second, each opened
  // separately on the same node.
  return std::make_shared<devices::MgmtHidClient>(bus_->open(path_, IN_SIZE), bus_->open(path_, IN_SIZE),
                                                  static_cast<std::int64_t>(OUT_SIZE));
}

std::vector<std::string> VirtualBridgeRig::request_payloads(std::uint8_t op) const {
  std::vector<std::string> out;
  for (const auto& report : node_->write_log()) {
    const auto f = devices::decode(std::span<const std::uint8_t>(report));
    // Reports that don't decode are skipped. Counting only the opening frame means a request split
    // over three reports adds one entry, holding just the first part of its payload.
    if (f && f->ins == devices::INS_V2_REQ_INIT && f->op == op) out.emplace_back(f->payload.view());
  }
  return out;
}

std::size_t VirtualBridgeRig::requests_of(std::uint8_t op) const { return request_payloads(op).size(); }

void VirtualBridgeRig::fail(devices::MgmtHidClient& client) const {
  // The error has to be armed before the write that is meant to hit it. The resulting OsError is
  // expected and swallowed, while other exception types reach the caller.
  node_->inject_error(platform::hid::HidOp::write, ENODEV);
  try {
    client.write(std::string(OUT_SIZE, '\0'));
  } catch (const platform::OsError&) {
  }
}

// ---------------------------------------------------------------- hanging close

struct HangingCloseGate::State {
  std::mutex mu;  // guards released; pairs with cv
  std::condition_variable cv;
  // Goes from false to true once and is not reset, so a close that starts after the release
  // returns without waiting.
  bool released = false;
};

namespace {

// A connection that discards writes and never delivers input. A read ends only by throwing:
// TimeoutError at its deadline, or ECANCELED after close or cancellation.
class HangingConnection final : public platform::hid::ReportConnection {
 public:
  HangingConnection(std::shared_ptr<HangingCloseGate::State> gate, bool hangs)
      : gate_(std::move(gate)), hangs_(hangs) {}
  void write_report(std::span<const std::uint8_t>, platform::hid::Deadline, std::stop_token) override {}
  std::vector<std::uint8_t> read_report(platform::hid::Deadline deadline, std::stop_token cancel) override {
    std::unique_lock lk(mu_);
    std::stop_callback wake(cancel, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    auto stop = [&] { return closed_ || cancel.stop_requested(); };
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, stop)) throw platform::TimeoutError("read timed out");
    } else {
      cv_.wait(lk, stop);
    }
    throw platform::OsError(ECANCELED, "read cancelled");
  }
  // The reader is woken and mu_ is let go before the wait on the gate. Holding mu_ through that
  // wait would keep the reader from leaving its own wait until the release.
  void close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (hangs_) {
      std::unique_lock lk(gate_->mu);
      gate_->cv.wait(lk, [&] { return gate_->released; });
    }
  }

 private:
  // Shared ownership keeps the mutex and condition variable alive for a close still returning
  // after the gate object is destroyed.
  std::shared_ptr<HangingCloseGate::State> gate_;
  const bool hangs_;
  std::mutex mu_;  // guards closed_; pairs with cv_
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

HangingCloseGate::HangingCloseGate() : state_(std::make_shared<State>()) {}
// Releasing here keeps a blocked close from waiting forever on a gate that no longer exists.
HangingCloseGate::~HangingCloseGate() { release(); }

// Clients made by one gate share its state, so a single release frees them all.
MgmtClientPtr HangingCloseGate::client() {
  // The read connection closes at once (the reader ends); the write connection hangs.
  return std::make_shared<devices::MgmtHidClient>(std::make_unique<HangingConnection>(state_, true),
                                                  std::make_unique<HangingConnection>(state_, false),
                                                  static_cast<std::int64_t>(OUT_SIZE));
}

void HangingCloseGate::release() {
  // The flag is set under the mutex so that a waiter between its check and its sleep can't miss
  // the wake-up.
  std::lock_guard lk(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

// Unlike device_with_path, the stored descriptor and the connection come from the same path.
std::shared_ptr<devices::DebugHidDevice> listed_device(platform::hid::VirtualHidBus& bus,
                                                      const std::string& path) {
  return make_device(bus, path, devices::fido_hid_diag::get_descriptor(bus, path, true));
}

// The condition is tested once more after the deadline, so even a zero timeout tests it once. With
// 5 ms, the tests fall at about 0, 2, 4 and 6 ms, so the call can overrun slightly.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace talvenor::bridge
