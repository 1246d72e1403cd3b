#pragma once

// One connection per device node and process, shared by every module that talks
// to the node: the debug channel's exchanges and the management clients alike.
//
// Every open connection of a HID node gets its own copy of each input report, so
// modules that each held a connection read each other's replies. Here one reader
// thread per node takes every report and routes it by its first byte: a version 2
// management frame to the node's frame taps (the management clients), an
// advertisement stream packet to the debug inbox and the taps, anything else (the
// debug channel's replies) to the debug inbox. The debug channel's exchanges run
// one at a time under the node's machine-wide lock (debug_mutex_name), so the inbox
// holds either the reply of the exchange in progress or what came before it, which
// the exchange reads off before its request goes out, once the reader has caught up
// with what the node's handle holds (another process's late reply among it).
//
// Management session ids 1..6 are shared by every client of a node on the machine
// (both hosts): a client leases a session id (lease_session) for as long as its
// session is open, through a lock file per node and id, so frames of another
// process's session never reach one of ours and the sessions of one client never
// wait for each other.
//
// A channel lives while a module holds it (a device, a connection or a tap built on
// it); the registry keeps only weak references. A channel whose node failed (gone,
// closed) stays failed: the registry opens a new one at the next request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/threads.h"
#include "devices/protocol/fido_hid.h"
#include "platform/hid.h"

namespace talvenor::devices {

// "Global\TalvenorDongleHidDebugAccess_" + the path bytes in lower-case hex: the
// per-device lock every exchange with the node runs under, in every process.
std::string debug_mutex_name(std::string_view path);

class DeviceChannel : public std::enable_shared_from_this<DeviceChannel> {
 public:
  // Reports an inbox or a tap keeps for a reader that does not read; the oldest go.
  static constexpr std::size_t QUEUE_LIMIT = 64;
  static constexpr std::chrono::milliseconds READ_ERROR_PAUSE{100};

  using StreamHandler = std::function<void(const std::string& packet)>;

  // The live channel of `descriptor.path` on `backend`, or a new one opened now.
  // OsError when the node does not open.
  static std::shared_ptr<DeviceChannel> open(platform::hid::HidBackend& backend,
                                             const fido_hid::HidDescriptor& descriptor);
  // Live channels of the process, for tests.
  static std::size_t live_channels();
  // The channel of `path` on `backend` the registry holds now, failed or not; opens
  // none. nullptr when no module holds one.
  static std::shared_ptr<DeviceChannel> find(platform::hid::HidBackend& backend, const std::string& path);

  // Use open(); public for make_shared.
  DeviceChannel(std::unique_ptr<fido_hid::CtapHidConnection> connection, fido_hid::HidDescriptor descriptor);
  ~DeviceChannel();
  DeviceChannel(const DeviceChannel&) = delete;
  DeviceChannel& operator=(const DeviceChannel&) = delete;

  const fido_hid::HidDescriptor& descriptor() const noexcept { return descriptor_; }
  // The node failed (gone or closed): every later call fails with its error.
  bool failed() const;
  // OsError with the node's error; only once failed().
  [[noreturn]] void raise_failure() const;

  // One output report, already padded. Writers take turns.
  void write(std::string_view report, const platform::hid::Deadline& deadline = std::nullopt,
             std::stop_token stop = {});
  // The next report of the debug inbox (replies and stream packets). A queued one is
  // returned even past the deadline; TimeoutError at the deadline, OsError(ECANCELED)
  // on a stop, the node's error once it failed.
  std::string read_debug(const platform::hid::Deadline& deadline = std::nullopt, std::stop_token stop = {});
  // Waits until the reader has routed every report the node's connection held when
  // this was called: a reply to another process's exchange that reached our handle
  // is then in the inbox, where the next drain finds it. False when `bound` passed
  // first (a node that keeps sending) or the node failed.
  bool catch_up(std::chrono::milliseconds bound);

  // The stream handlers of the node, one registration per owner: every module that
  // asked for the stream gets its packets, whichever exchange reads them. A handler
  // replaces `owner`'s own; an empty one removes `owner`'s registration only.
  void set_stream_handler(const void* owner, StreamHandler handler);
  // The registered handlers, in the order their owners first registered.
  std::vector<std::shared_ptr<const StreamHandler>> stream_handlers() const;

  // A private queue of the management frames (and stream packets, which a client
  // counts as announcements) the node sends, read as a report connection. Writes go
  // to the node; close() closes the tap only.
  std::unique_ptr<platform::hid::ReportConnection> open_frame_tap();
  // Writes only: reads fail. For a client's write side.
  std::unique_ptr<platform::hid::ReportConnection> open_writer();

  // Calls `on_failure` once when the node fails (gone or closed): on the reader's
  // thread, or at once on the caller's when it already has. Only while the returned
  // handle is held. The call must not wait for the channel's holders to let go.
  std::shared_ptr<void> watch_failure(std::function<void()> on_failure);

  // Holds management session `sid` of this node for the caller, machine-wide;
  // nullptr when another client (of this process or another) holds it.
  std::shared_ptr<void> lease_session(int sid);

  struct Tap;

 private:
  void reader_loop(std::stop_token stop);
  void route(std::string report);
  void fail(int error_number, std::string message);

  std::unique_ptr<fido_hid::CtapHidConnection> connection_;
  const fido_hid::HidDescriptor descriptor_;
  std::mutex write_mu_;  // one report at a time on connection_

  mutable std::mutex mu_;  // guards everything below; pairs with inbox_cv_
  std::condition_variable_any inbox_cv_;
  std::condition_variable_any caught_up_cv_;
  // Catch-up requests asked and answered; the reader's blocking read is stopped by
  // nudge_ when one is asked, and it then reads what is queued until nothing is.
  std::uint64_t catch_up_asked_ = 0;
  std::uint64_t catch_up_done_ = 0;
  std::stop_source nudge_;
  std::deque<std::string> inbox_;
  std::vector<std::weak_ptr<Tap>> taps_;
  std::vector<std::weak_ptr<std::function<void()>>> failure_watches_;
  std::vector<std::pair<const void*, std::shared_ptr<const StreamHandler>>> stream_handlers_;
  std::vector<int> leased_sids_;  // by clients of this process
  bool failed_ = false;
  int failure_errno_ = 0;
  std::string failure_message_;

  core::NamedThread reader_;  // last: stopped and joined before the rest goes
};

// The debug channel's side of a shared channel as the transport's connection, so a
// listed debug device carries it. close() lets go of this handle only: its reads in
// flight wake, the channel stays for its other holders.
class ChannelCtapConnection final : public fido_hid::CtapHidConnection {
 public:
  explicit ChannelCtapConnection(std::shared_ptr<DeviceChannel> channel);
  std::string read_packet(const platform::hid::Deadline& deadline = std::nullopt, std::stop_token stop = {}) override;
  void write_packet(std::string_view data, const platform::hid::Deadline& deadline = std::nullopt,
                    std::stop_token stop = {}) override;
  void close() override;
  // nullptr once closed.
  std::shared_ptr<DeviceChannel> channel() const { return channel_.load(); }

 private:
  std::shared_ptr<DeviceChannel> held() const;

  std::atomic<std::shared_ptr<DeviceChannel>> channel_;
  std::stop_source closing_;
};

// The channel a listed debug device talks through, or nullptr for a device built on
// a connection of its own.
std::shared_ptr<DeviceChannel> channel_of(const fido_hid::CtapHidConnection* connection);

}  // namespace talvenor::devices
