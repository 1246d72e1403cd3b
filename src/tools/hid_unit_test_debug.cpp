#include "tools/hid_unit_test_debug.h"

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "core/pytext.h"
#include "platform/named_mutex.h"
#include "platform/std_streams.h"

namespace talvenor::tools::hid_unit_test {

using platform::OsError;
using platform::TimeoutError;
namespace hid = platform::hid;
using namespace hid_unit_test_detail;

namespace {

constexpr std::string_view UBYTE_RANGE = "ubyte format requires 0 <= number <= 255";

// Seconds of a limit as its message writes them: "8", "0.25".
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  return core::pytext::repr_float(static_cast<double>(ms.count()) / 1000.0);
}

// Raised inside a hold whose limit passed or whose stop was asked for.
void check_hold(const DebugConnection::Hold* hold) {
  if (hold == nullptr) return;
  if (hold->stop.stop_requested() || (hold->deadline && hid::Clock::now() >= *hold->deadline)) {
    throw TimeoutError("exchange limit reached");
  }
}

std::shared_ptr<devices::fido_hid::CtapHidConnection> connection_of(const std::shared_ptr<DebugHidDevice>& device) {
  if (!device) throw std::runtime_error("no debug HID device");
  auto connection = device->connection();
  if (!connection) throw OsError(EBADF, "debug HID device closed");
  return connection;
}

void close_quietly(const std::shared_ptr<DebugHidDevice>& device) {
  if (!device) return;
  try {
    device->close();
  } catch (...) {
    // A device we let go of: a failing close changes nothing for the connection.
  }
}

}  // namespace

devices::fido_hid_diag::DeviceListing list_devices(hid::HidBackend& backend) {
  return devices::fido_hid_diag::list_devices(backend, /*debug_descriptors_only=*/true);
}

DebugConnection::DebugConnection(hid::HidBackend& backend, std::optional<bool> debug_descriptors_only,
                                 ConnectionOptions options)
    : backend_(backend), options_(options) {
  connect(debug_descriptors_only);
}

DebugConnection::~DebugConnection() = default;

core::Sleeper& DebugConnection::sleeper() const {
  return options_.sleeper ? *options_.sleeper : core::system_sleeper();
}
const core::Clock& DebugConnection::clock() const { return options_.clock ? *options_.clock : core::system_clock(); }
double DebugConnection::elapsed_since(core::Clock::MonoTime start) const {
  return std::chrono::duration<double>(clock().monotonic() - start).count();
}

std::shared_ptr<DebugHidDevice> DebugConnection::hid_device() const {
  std::lock_guard lock(device_mu_);
  return hid_device_;
}

// Inside a hold the pause ends early at its stop request, in short slices of the sleeper.
void DebugConnection::pause(const Hold* hold, std::chrono::milliseconds d) {
  if (hold == nullptr) {
    sleeper().sleep_for(d);
    return;
  }
  constexpr std::chrono::milliseconds slice{50};
  while (d.count() > 0 && !hold->stop.stop_requested()) {
    const auto step = std::min(d, slice);
    sleeper().sleep_for(step);
    d -= step;
  }
}

void DebugConnection::connect(std::optional<bool> debug_descriptors_only, int retry) {
  connect_in(nullptr, debug_descriptors_only, retry);
}

void DebugConnection::connect_in(const Hold* hold, std::optional<bool> debug_descriptors_only, int retry) {
  const bool filter = debug_descriptors_only.value_or(true);
  debug_descriptors_only_ = filter;
  for (int attempt = 0; attempt < retry; ++attempt) {
    check_hold(hold);
    try {
      std::vector<std::shared_ptr<DebugHidDevice>> listed;
      try {
        auto listing = devices::fido_hid_diag::list_devices(backend_, filter);
        while (auto d = listing.next()) listed.push_back(std::shared_ptr<DebugHidDevice>(std::move(d)));
      } catch (...) {
        for (auto& d : listed) close_quietly(d);
        throw;
      }
      if (listed.empty()) throw std::out_of_range("list index out of range");
      for (std::size_t i = 1; i < listed.size(); ++i) close_quietly(listed[i]);
      std::shared_ptr<DebugHidDevice> replaced;
      {
        std::lock_guard lock(device_mu_);
        replaced = std::exchange(hid_device_, listed.front());
      }
      close_quietly(replaced);
      device_path_ = listed.front()->descriptor().path;
      log_debug("Stored device path: " + core::pytext::repr_bytes(*device_path_));
      if (hold != nullptr) {
        // The probe's own failures go to this loop, never into a further reconnect.
        const bool outer = hold->reconnecting;
        hold->reconnecting = true;
        try {
          (void)call_in(hold, INS::ECHO, {}, true, 3);
        } catch (...) {
          hold->reconnecting = outer;
          throw;
        }
        hold->reconnecting = outer;
      } else {
        (void)safe_call(INS::ECHO);
      }
      return;
    } catch (const std::out_of_range& e) {
      platform::print_stdout(e.what());
    } catch (const OsError& e) {
      if (hold != nullptr && (hold->stop.stop_requested())) throw;
      platform::print_stdout(e.what());
    }
    pause(hold, options_.connect_pause);
  }
}

std::string DebugConnection::to_string() {
  if (!device_path_) {
    if (auto device = hid_device()) device_path_ = device->descriptor().path;
  }
  if (device_path_) return "DebugConnection(" + core::pytext::repr_bytes(*device_path_) + ")";
  if (debug_descriptors_only_) return std::string("DebugConnection-") + (*debug_descriptors_only_ ? "True" : "False");
  return "DebugConnection-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
}

// ---------------------------------------------------------------- the exchange

void DebugConnection::send_in(const Hold* hold, int ins, std::string_view data) {
  if (ins < 0 || ins > 255) throw devices::HidDebugEncodingError(std::string(UBYTE_RANGE));
  auto device = hid_device();
  if (!device) throw std::runtime_error("no debug HID device");
  std::string packet(1, static_cast<char>(ins));
  packet.append(data);
  const std::size_t size = device->descriptor().report_size_out;
  if (packet.size() < size) packet.resize(size, '\0');
  write_in(hold, packet);
}

void DebugConnection::write_in(const Hold* hold, std::string_view packet) {
  check_hold(hold);
  const hid::Deadline deadline = hold ? hold->deadline : hid::Deadline{};
  const std::stop_token stop = hold ? hold->stop : std::stop_token{};
  try {
    connection_of(hid_device())->write_packet(packet, deadline, stop);
  } catch (const OsError&) {
    if (hold != nullptr && hold->reconnecting) throw;
    connect_in(hold, std::nullopt, 10);
    check_hold(hold);
    connection_of(hid_device())->write_packet(packet, deadline, stop);
  }
}

std::string DebugConnection::read_in(const Hold* hold) {
  check_hold(hold);
  return connection_of(hid_device())->read_packet(hold ? hold->deadline : hid::Deadline{},
                                                  hold ? hold->stop : std::stop_token{});
}

std::optional<std::string> DebugConnection::reply_checked(const Hold* hold, int ins, std::string_view data,
                                                          bool wait_for_response, int retries, std::string reply) {
  const bool mismatch = reply.empty() || static_cast<std::uint8_t>(reply[0]) != ins;
  if (mismatch && retries > 0) return call_in(hold, ins, data, wait_for_response, retries - 1);
  return reply;
}

std::optional<std::string> DebugConnection::call_in(const Hold* hold, int ins, std::string_view data,
                                                    bool wait_for_response, int retries) {
  try {
    send_in(hold, ins, data);
    if (!wait_for_response) return std::nullopt;
    return reply_checked(hold, ins, data, wait_for_response, retries, read_in(hold));
  } catch (const OsError& e) {
    // A stopped or expired exchange ends here: its recovery would only meet the stop
    // or the limit again.
    if (hold != nullptr && (hold->stop.stop_requested() || hold->reconnecting ||
                            (hold->deadline && hid::Clock::now() >= *hold->deadline))) {
      throw;
    }
    platform::print_stdout(e.what());
    connect_in(hold, std::nullopt, 10);
    send_in(hold, ins, data);
    if (!wait_for_response) return std::nullopt;
    return reply_checked(hold, ins, data, wait_for_response, retries, read_in(hold));
  }
}

void DebugConnection::send(int ins, std::optional<std::string_view> data) {
  send_in(nullptr, ins, data.value_or(std::string_view{}));
}
void DebugConnection::write_packet(std::string_view packet) { write_in(nullptr, packet); }
std::string DebugConnection::read_packet() { return read_in(nullptr); }

std::optional<std::string> DebugConnection::call(int ins, std::optional<std::string_view> data,
                                                 bool wait_for_response, int retries) {
  return call_in(nullptr, ins, data.value_or(std::string_view{}), wait_for_response, retries);
}

std::optional<std::string> DebugConnection::safe_call(int ins, std::optional<std::string_view> data,
                                                      bool wait_for_response, int retries) {
  const auto device = hid_device();
  if (!device) throw std::runtime_error("no debug HID device");
  const std::string name = devices::debug_mutex_name(device->descriptor().path);
  platform::NamedMutex mutex(name);  // OsError when the lock file cannot be had: nothing runs
  try {
    mutex.acquire(options_.mutex_timeout);
  } catch (const TimeoutError&) {
    throw TimeoutError("Timeout waiting for mutex: " + name);
  }
  struct Release {
    platform::NamedMutex& mutex;
    ~Release() {
      try {
        mutex.release();
      } catch (...) {
        // Taken on this thread just above: a failing release has nothing left to undo.
      }
    }
  } release{mutex};
  const std::string payload(data.value_or(std::string_view{}));
  const auto limit = options_.call_timeout;
  const auto deadline = hid::Clock::now() + limit;
  try {
    return devices::run_with_timeout(
        [&](std::stop_token stop) {
          const Hold hold{deadline, std::move(stop)};
          return call_in(&hold, ins, payload, wait_for_response, retries);
        },
        limit);
  } catch (const TimeoutError&) {
    throw TimeoutError("HID communication timeout after " + seconds_text(limit) + " seconds");
  }
}

}  // namespace talvenor::tools::hid_unit_test
