/*
 * Simulates hidraw devices in memory behind the bus interface. The bus maps node paths to shared
 * devices, and a device keeps raw pointers to its open connections plus the one mutex that guards
 * their queues, its plugged flag and its injected errors. Input is pushed into a queue per
 * connection, where a read waits for it; a write runs the device's handler on the caller's thread
 * with no lock held. The bus mutex and a device mutex are never held together: a path is looked up
 * under the first, which is released before the second is taken.
 */
#include "platform/hid_fake.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace talvenor::platform::hid {

// A connection to a virtual node; its input queue is guarded by the device's mutex.
class VirtualHidConnection : public ReportConnection {
 public:
  VirtualHidConnection(std::shared_ptr<VirtualHidDevice> device, std::size_t report_size_in,
                       bool uses_report_ids)
      : device_(std::move(device)),
        report_size_in_(report_size_in),
        uses_report_ids_(uses_report_ids) {}

  // Takes the connection off the device's list, which holds raw pointers; a later push_input would
  // otherwise write into a destroyed queue.
  ~VirtualHidConnection() override { close(); }

  // A virtual node takes every report at once: the deadline is never reached.
  void write_report(std::span<const std::uint8_t> data, Deadline, std::stop_token cancel) override {
    // Copied under the lock and called after it, so a set_out_handler during the call changes only
    // later writes.
    VirtualHidDevice::OutHandler handler;
    {
      std::lock_guard lock(device_->mu_);
      if (closed_) throw OsError(ECANCELED, "HID connection closed");
      if (cancel.stop_requested()) fail(ECANCELED, "write");
      if (!device_->plugged_) fail(ENODEV, "write");
      // Comes after the plugged check, so a write to an unplugged node leaves the injected error
      // queued. A write that fails here is neither logged nor handled.
      if (const int err = device_->take_injected(HidOp::write)) fail(err, "write");
      if (device_->keeps_write_log_) device_->write_log_.emplace_back(data.begin(), data.end());
      handler = device_->handler_;
      if (!handler) return;
      // Counted under the same lock as the plugged check. After an unplug the count can therefore
      // only fall, and zero is final.
      ++device_->calls_inside_;
    }
    // Lowers the count on return and on a throwing handler alike. It takes the lock afresh because
    // the block above has released it.
    struct Leave {
      VirtualHidDevice& d;
      ~Leave() {
        std::lock_guard lock(d.mu_);
        --d.calls_inside_;
      }
    } leave{*device_};
    // No lock may be held here: the handler may call push_input or unplug, which lock the same
    // non-recursive mutex.
    handler(*device_, data);
  }

  std::vector<std::uint8_t> read_report(Deadline deadline, std::stop_token cancel) override {
    // Registered before locking: an early stop runs the callback right here.
    std::stop_callback wake(cancel, [this] {
      // Taking the lock orders the wake-up after the reader's check.
      std::lock_guard l(device_->mu_);
      cv_.notify_all();
    });
    // Declared after `wake`, so it is released first on the way out. The stop_callback destructor
    // waits for a callback running on another thread, and that callback needs this mutex.
    std::unique_lock lock(device_->mu_);
    if (closed_) throw OsError(ECANCELED, "HID connection closed");
    // Looked at once per call and ahead of the queue: an injected error wins over a waiting
    // report, which stays queued. One injected while this read already sleeps hits a later read.
    if (const int err = device_->take_injected(HidOp::read)) fail(err, "read");
    for (;;) {
      // Rechecked after each wake-up, since close, a stop request, a new report and an unplug all
      // signal the same condition variable.
      if (closed_ || cancel.stop_requested()) fail(ECANCELED, "read");
      if (!queue_.empty()) {
        std::vector<std::uint8_t> report = std::move(queue_.front());
        queue_.pop_front();
        // The report has already left the queue, so one that shape rejects is consumed by the
        // failing read.
        return shape(std::move(report));
      }
      if (!device_->plugged_) fail(ENODEV, "read");
      if (!deadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout &&
                 queue_.empty() && !closed_ && device_->plugged_ && !cancel.stop_requested()) {
        throw TimeoutError("read " + device_->path() + ": timed out");
      }
    }
  }

  // May be called repeatedly; the destructor calls it again. A read in flight wakes up and fails
  // with ECANCELED.
  void close() override {
    std::lock_guard lock(device_->mu_);
    if (closed_) return;
    closed_ = true;
    auto& list = device_->connections_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    queue_.clear();
    cv_.notify_all();
  }

 private:
  friend class VirtualHidDevice;

  [[noreturn]] void fail(int err, const char* what) const {
    throw OsError(err, std::string(what) + " " + device_->path() + ": " +
                           std::generic_category().message(err));
  }

  // What hidraw would hand back: the report as read with a buffer of the
  // connection's size (longer ones cut), checked like HidrawConnection.
  std::vector<std::uint8_t> shape(std::vector<std::uint8_t> report) const {
    // With a report size of 64, from 1 to 65 bytes pass: the ID byte is dropped and the rest
    // zero-filled to 64. A 10-byte report gives 9 data bytes and 55 zeros.
    if (uses_report_ids_) {
      if (report.empty() || report.size() > report_size_in_ + 1) {
        throw ShortTransferError(false, report_size_in_ + 1, report.size());
      }
      report.erase(report.begin());
      report.resize(report_size_in_, 0);
      return report;
    }
    // Without IDs there is no padding: the length must match exactly.
    if (report.size() != report_size_in_) {
      throw ShortTransferError(false, report_size_in_, report.size());
    }
    return report;
  }

  // Shared ownership keeps the mutex and the list alive for close(), even after the bus has
  // dropped the device.
  std::shared_ptr<VirtualHidDevice> device_;
  std::size_t report_size_in_;
  bool uses_report_ids_;
  // Guarded by device_->mu_.
  bool closed_ = false;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::condition_variable cv_;
};

// ---------------------------------------------------------------- device

VirtualHidDevice::VirtualHidDevice(VirtualHidBus* bus, HidDeviceInfo info)
    : bus_(bus), info_(std::move(info)) {}

void VirtualHidDevice::push_input(std::span<const std::uint8_t> report) {
  std::lock_guard lock(mu_);
  if (!plugged_) return;
  for (auto* c : connections_) {
    c->queue_.emplace_back(report.begin(), report.end());
    c->cv_.notify_all();
  }
}

void VirtualHidDevice::set_out_handler(OutHandler handler) {
  // Calls already running go on with the copy they took.
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<std::vector<std::uint8_t>> VirtualHidDevice::write_log() const {
  std::lock_guard lock(mu_);
  return write_log_;
}

void VirtualHidDevice::clear_write_log() {
  std::lock_guard lock(mu_);
  write_log_.clear();
}

std::size_t VirtualHidDevice::open_connections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::size_t VirtualHidDevice::pending_input() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto* c : connections_) n += c->queue_.size();
  return n;
}

bool VirtualHidDevice::plugged() const {
  std::lock_guard lock(mu_);
  return plugged_;
}

std::size_t VirtualHidDevice::calls_inside() const {
  std::lock_guard lock(mu_);
  return calls_inside_;
}

// Errors queue up per operation and come out in the order injected: EIO twice, then EACCES, fails
// three calls in that order. A count of zero or less adds nothing.
void VirtualHidDevice::inject_error(HidOp op, int error_number, int count) {
  std::lock_guard lock(mu_);
  auto& q = injected_[op];
  for (int i = 0; i < count; ++i) q.push_back(error_number);
}

// The caller must hold mu_. Each call uses up one entry.
int VirtualHidDevice::take_injected(HidOp op) {
  auto it = injected_.find(op);
  if (it == injected_.end() || it->second.empty()) return 0;
  const int err = it->second.front();
  it->second.pop_front();
  return err;
}

void VirtualHidDevice::unplug() {
  // The pointer is read under the lock but used after it, because the bus calls back into
  // mark_unplugged, which locks mu_ again.
  VirtualHidBus* bus = nullptr;
  {
    std::lock_guard lock(mu_);
    bus = bus_;
  }
  if (bus) {
    bus->unplug(info_.path);
  } else {
    // Reached once the bus has let go of the device, so repeating the unplug cannot remove a newer
    // node at the same path.
    mark_unplugged();
  }
}

void VirtualHidDevice::mark_unplugged() {
  std::lock_guard lock(mu_);
  plugged_ = false;
  bus_ = nullptr;
  // Reads in flight wake and fail as device gone; queued reports are lost.
  for (auto* c : connections_) {
    c->queue_.clear();
    c->cv_.notify_all();
  }
}

// ---------------------------------------------------------------- bus

std::vector<std::uint8_t> make_report_descriptor(std::uint16_t usage_page, std::uint16_t usage,
                                                 std::size_t input_size,
                                                 std::size_t output_size) {
  // The counts are written below as two bytes each, so a larger size would lose its upper bits.
  if (input_size > 0xFFFF || output_size > 0xFFFF) {
    throw std::invalid_argument("report size over 65535");
  }
  // Values go low byte first: 0xF1DC becomes 0xDC, 0xF1.
  auto lo = [](std::size_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  auto hi = [](std::size_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); };
  std::vector<std::uint8_t> d = {
      0x06, lo(usage_page), hi(usage_page),  // Usage Page
      0x0A, lo(usage), hi(usage),            // Usage
      0xA1, 0x01,                            // Collection (Application)
  };
  auto field = [&](std::uint8_t main, std::uint8_t local_usage, std::size_t count) {
    // A size of zero leaves out that direction's report altogether.
    if (count == 0) return;
    const std::vector<std::uint8_t> f = {
        0x09, local_usage,                    // Usage
        0x15, 0x00, 0x26, 0xFF, 0x00,         // Logical 0..255
        0x75, 0x08,                           // Report Size 8
        0x96, lo(count), hi(count),           // Report Count
        main, 0x02,                           // Input/Output (Data, Var, Abs)
    };
    d.insert(d.end(), f.begin(), f.end());
  };
  field(0x81, 0x20, input_size);
  field(0x91, 0x21, output_size);
  d.push_back(0xC0);  // End Collection
  return d;
}

VirtualHidBus::VirtualHidBus() = default;

VirtualHidBus::~VirtualHidBus() {
  // The table is emptied under the lock and the devices are marked after it. Devices still held
  // elsewhere live on with a null bus pointer instead of one to a destroyed bus.
  std::map<std::string, std::shared_ptr<VirtualHidDevice>> nodes;
  {
    std::lock_guard lock(mu_);
    nodes.swap(nodes_);
  }
  for (auto& [path, dev] : nodes) dev->mark_unplugged();
}

void VirtualHidBus::keep_write_logs(bool keep) {
  std::lock_guard lock(mu_);
  keep_write_logs_ = keep;
}

std::shared_ptr<VirtualHidDevice> VirtualHidBus::plug(const HidNodeRecord& record,
                                                      std::vector<std::uint8_t> report_descriptor,
                                                      VirtualHidDevice::OutHandler handler) {
  HidDeviceInfo info;
  info.bus = record.bus;
  info.vid = record.vid;
  info.pid = record.pid;
  info.product_name = record.product_name;
  info.serial_number = record.serial_number;
  describe_by_descriptor(report_descriptor, info);
  std::lock_guard lock(mu_);
  int number = record.number;
  // A negative number asks for automatic numbering, which starts at next_number_.
  if (number < 0) {
    number = next_number_;
    while (nodes_.count("/dev/hidraw" + std::to_string(number))) ++number;
  }
  info.number = number;
  info.path = "/dev/hidraw" + std::to_string(number);
  if (nodes_.count(info.path)) throw std::invalid_argument("node already plugged: " + info.path);
  // Never goes down: after an explicit 7 the next automatic number is 8, and unplugging 7 does not
  // bring it back.
  next_number_ = std::max(next_number_, number + 1);
  // The constructor is private, which make_shared could not reach; the bus can as a friend.
  std::shared_ptr<VirtualHidDevice> dev(new VirtualHidDevice(this, std::move(info)));
  // Set without the device's lock, as no other thread can reach the device before it enters the
  // table.
  dev->keeps_write_log_ = keep_write_logs_;
  dev->handler_ = std::move(handler);
  nodes_[dev->path()] = dev;
  return dev;
}

void VirtualHidBus::unplug(const std::string& path) {
  std::shared_ptr<VirtualHidDevice> dev;
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return;
    dev = it->second;
    nodes_.erase(it);
  }
  // Runs after the bus lock is released; the local shared_ptr keeps the device alive although the
  // table has dropped it.
  dev->mark_unplugged();
}

std::shared_ptr<VirtualHidDevice> VirtualHidBus::device(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second;
}

void VirtualHidBus::inject_error(const std::string& path, HidOp op, int error_number,
                                 int count) {
  auto dev = device(path);
  if (!dev) throw std::invalid_argument("no such node: " + path);
  dev->inject_error(op, error_number, count);
}

std::vector<HidDeviceInfo> VirtualHidBus::enumerate() {
  std::vector<HidDeviceInfo> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, dev] : nodes_) out.push_back(dev->info());
  }
  // The table is ordered by path text, which puts "/dev/hidraw10" before "/dev/hidraw7".
  std::sort(out.begin(), out.end(),
            [](const HidDeviceInfo& a, const HidDeviceInfo& b) { return a.number < b.number; });
  return out;
}

std::unique_ptr<ReportConnection> VirtualHidBus::open(const std::string& path,
                                                      std::size_t report_size_in,
                                                      bool uses_report_ids) {
  auto dev = device(path);
  if (!dev) {
    throw OsError(ENOENT, "cannot open " + path + ": " + std::generic_category().message(ENOENT));
  }
  if (report_size_in == 0 || report_size_in > MAX_REPORT_SIZE) {
    throw std::invalid_argument("HID input report size out of range: " +
                                std::to_string(report_size_in));
  }
  // Declared outside the locked block: if registering throws, the lock is released before the
  // connection's destructor locks the same mutex.
  std::unique_ptr<VirtualHidConnection> conn;
  {
    std::lock_guard lock(dev->mu_);
    int err = dev->take_injected(HidOp::open);
    // The node may have been unplugged since the lookup. An injected error is taken first and wins
    // over this one.
    if (!err && !dev->plugged_) err = ENOENT;
    if (err) {
      throw OsError(err, "cannot open " + path + ": " + std::generic_category().message(err));
    }
    conn = std::make_unique<VirtualHidConnection>(dev, report_size_in, uses_report_ids);
    // Listed under the same lock as the plugged check, so an unplug either finds this connection
    // and wakes it or makes the open fail.
    dev->connections_.push_back(conn.get());
  }
  return conn;
}

}  // namespace talvenor::platform::hid
