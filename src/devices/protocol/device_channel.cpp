/*
 * Shares one open HID node among the modules of a process: a registry hands out the node's live
 * channel, whose reader thread takes the input reports and passes them to the debug inbox, the
 * client taps or both. Callers do not read the node themselves; read_debug() and read_report()
 * wait on queues the reader fills, while writes go straight to the connection, one at a time. When
 * the node fails, fail() records the error and wakes the waiters, which then throw it. A tap's
 * mutex may be held while the channel's is taken, so code holding the channel's mutex must not
 * lock a tap.
 */
#include "devices/protocol/device_channel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "devices/protocol/hid_debug.h"
#include "platform/named_mutex.h"

namespace talvenor::devices {

namespace hid = platform::hid;
using platform::OsError;

namespace {

// Channels by backend and node path. Weak: a channel lives while a module holds it.
struct Registry {
  std::mutex mu;  // guards channels
  std::map<std::pair<const void*, std::string>, std::weak_ptr<DeviceChannel>> channels;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: channels may go during exit
  return *r;
}

bool is_frame(const std::string& report) {
  // An empty report counts neither as a frame nor as a stream packet, so route() puts it in the
  // debug inbox.
  return !report.empty() && is_mgmt_hid_v2_ins(static_cast<std::uint8_t>(report[0]));
}

bool is_stream(const std::string& report) {
  // Compared as unsigned: where char is signed, a first byte of 0x80 or more would be negative and
  // match no positive constant.
  return !report.empty() && static_cast<std::uint8_t>(report[0]) == ADV_STREAM_DATA_INS;
}

// The text of the reader thread, within the 15 bytes Linux keeps.
constexpr const char* READER_THREAD = "hid-channel";

}  // namespace

std::string debug_mutex_name(std::string_view path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(DEBUG_MUTEX_PREFIX);
  for (char c : path) {
    // Two digits per byte, so different paths give different names: "/dev" becomes "2f646576".
    // Without the unsigned cast, a byte such as 0xC3 could shift to a negative index into kDigits.
    name.push_back(kDigits[static_cast<std::uint8_t>(c) >> 4]);
    name.push_back(kDigits[static_cast<std::uint8_t>(c) & 0x0F]);
  }
  return name;
}

// ---------------------------------------------------------------- taps

// A management client's queue. Guarded by its own mutex: the reader pushes into it
// without holding the channel's.
struct DeviceChannel::Tap {
  std::mutex mu;  // guards queue, closed; pairs with cv
  std::condition_variable_any cv;
  std::deque<std::string> queue;
  bool closed = false;
};

namespace {

// A tap, or only the write side of the node, as a report connection. close() lets
// go of the channel too: a closed client keeps no connection of the node open.
class ChannelReportConnection final : public hid::ReportConnection {
 public:
  ChannelReportConnection(std::shared_ptr<DeviceChannel> channel, std::shared_ptr<DeviceChannel::Tap> tap)
      : channel_(std::move(channel)), tap_(std::move(tap)) {}
  ~ChannelReportConnection() override { close(); }

  void write_report(std::span<const std::uint8_t> data, hid::Deadline deadline, std::stop_token cancel) override {
    held()->write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), deadline,
                  std::move(cancel));
  }

  std::vector<std::uint8_t> read_report(hid::Deadline deadline, std::stop_token cancel) override {
    if (!tap_) throw OsError(EBADF, "write-only channel connection");
    // This copy keeps the channel alive for the whole wait, even if close() on another thread
    // drops the connection's own reference meanwhile.
    const std::shared_ptr<DeviceChannel> channel = held();
    std::unique_lock lock(tap_->mu);
    // failed() takes the channel's mutex while the tap's is held. This fixes the lock order: tap
    // first, channel second.
    auto ready = [&] { return tap_->closed || !tap_->queue.empty() || channel->failed(); };
    for (;;) {
      if (tap_->closed) throw OsError(ECANCELED, "HID connection closed");
      // Queued reports go out before a failure, a cancel or the deadline is looked at, so what
      // arrived before the node failed can still be read.
      if (!tap_->queue.empty()) {
        std::string r = std::move(tap_->queue.front());
        tap_->queue.pop_front();
        return std::vector<std::uint8_t>(r.begin(), r.end());
      }
      if (channel->failed()) {
        lock.unlock();
        channel->raise_failure();
      }
      if (cancel.stop_requested()) throw OsError(ECANCELED, "HID read cancelled");
      if (!deadline) {
        tap_->cv.wait(lock, cancel, ready);
      } else if (!tap_->cv.wait_until(lock, cancel, *deadline, ready)) {
        // The wait also returns false on a cancel; the loop then goes round and throws ECANCELED
        // instead of a timeout.
        if (!cancel.stop_requested()) throw platform::TimeoutError("HID read timed out");
      }
    }
  }

  void close() override {
    if (tap_) {
      {
        std::lock_guard lock(tap_->mu);
        tap_->closed = true;
        tap_->queue.clear();
      }
      tap_->cv.notify_all();
    }
    // Done after the tap's mutex is released: this may drop the last reference, and the channel's
    // destructor joins the reader, which may itself be waiting for that mutex in route().
    channel_.store(nullptr);
  }

 private:
  std::shared_ptr<DeviceChannel> held() const {
    auto channel = channel_.load();
    if (!channel) throw OsError(ECANCELED, "HID connection closed");
    return channel;
  }

  std::atomic<std::shared_ptr<DeviceChannel>> channel_;
  const std::shared_ptr<DeviceChannel::Tap> tap_;
};

}  // namespace

// ---------------------------------------------------------------- channel

std::shared_ptr<DeviceChannel> DeviceChannel::open(hid::HidBackend& backend,
                                                   const fido_hid::HidDescriptor& descriptor) {
  Registry& r = registry();
  std::shared_ptr<DeviceChannel> stale;  // let go outside the registry's lock
  std::lock_guard lock(r.mu);
  std::erase_if(r.channels, [](const auto& entry) { return entry.second.expired(); });
  auto key = std::make_pair(backend.identity(), descriptor.path);
  if (auto it = r.channels.find(key); it != r.channels.end()) {
    if (auto live = it->second.lock()) {
      if (!live->failed()) return live;
      // A failed channel may have lost its other holders by now, which makes this the last
      // reference. Since stale is declared before the lock, the destructor and its join run after
      // the registry is unlocked.
      stale = std::move(live);
    }
  }
  // Opened with the registry locked, so two callers asking for the same node at once share one
  // channel. If the open throws, the map is not given a new entry.
  auto channel = std::make_shared<DeviceChannel>(fido_hid::open_connection(backend, descriptor), descriptor);
  r.channels[std::move(key)] = channel;
  return channel;
}

std::size_t DeviceChannel::live_channels() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return static_cast<std::size_t>(
      std::count_if(r.channels.begin(), r.channels.end(), [](const auto& e) { return !e.second.expired(); }));
}

std::shared_ptr<DeviceChannel> DeviceChannel::find(hid::HidBackend& backend, const std::string& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.channels.find(std::make_pair(backend.identity(), path));
  return it == r.channels.end() ? nullptr : it->second.lock();
}

DeviceChannel::DeviceChannel(std::unique_ptr<fido_hid::CtapHidConnection> connection,
                             fido_hid::HidDescriptor descriptor)
    : connection_(std::move(connection)), descriptor_(std::move(descriptor)) {
  if (!connection_) throw std::invalid_argument("device channel needs a connection");
  // Started last: the thread uses connection_ and the other members at once, so they must be built
  // and the null check passed before it runs.
  reader_ = core::NamedThread(READER_THREAD, [this](std::stop_token stop) { reader_loop(stop); });
}

DeviceChannel::~DeviceChannel() {
  // The read in flight wakes on the stop and on the close; the descriptor goes when
  // it has returned (the HID layer's rule), so it is never reused under the reader.
  reader_.request_stop();
  // The stop is requested before the close, so the reader takes the error of the interrupted read
  // as its own end and not as a failed node.
  connection_->close();
  reader_.join();
}

bool DeviceChannel::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void DeviceChannel::raise_failure() const {
  int error_number;
  std::string message;
  {
    std::lock_guard lock(mu_);
    error_number = failure_errno_;
    message = failure_message_;
  }
  throw OsError(error_number, message);
}

void DeviceChannel::fail(int error_number, std::string message) {
  std::vector<std::shared_ptr<Tap>> taps;
  std::vector<std::shared_ptr<std::function<void()>>> watches;
  {
    std::lock_guard lock(mu_);
    // The first failure stays: a later one neither changes the error callers see nor calls the
    // watches again.
    if (failed_) return;
    failed_ = true;
    failure_errno_ = error_number;
    failure_message_ = std::move(message);
    for (auto& weak : taps_) {
      if (auto t = weak.lock()) taps.push_back(std::move(t));
    }
    for (auto& weak : failure_watches_) {
      // The strong copy keeps the function alive through the call below. A handle let go after
      // this point therefore no longer prevents its call.
      if (auto w = weak.lock()) watches.push_back(std::move(w));
    }
    failure_watches_.clear();
  }
  inbox_cv_.notify_all();
  caught_up_cv_.notify_all();
  // A tap's reader checks failed() under the tap's mutex, but failed_ changes under the channel's.
  // Passing through the tap's mutex once makes sure that reader has either seen the failure or is
  // already waiting, so the notify cannot fall between its check and its wait.
  for (auto& t : taps) {
    { std::lock_guard lock(t->mu); }
    t->cv.notify_all();
  }
  // Called with no lock held, so a watch may call back into the channel.
  for (auto& w : watches) (*w)();
}

std::shared_ptr<void> DeviceChannel::watch_failure(std::function<void()> on_failure) {
  auto watch = std::make_shared<std::function<void()>>(std::move(on_failure));
  {
    std::lock_guard lock(mu_);
    // Checked and registered under one lock: either fail() finds the watch in the list, or this
    // call sees failed_ and runs it itself. It can neither be missed nor run twice.
    if (!failed_) {
      std::erase_if(failure_watches_, [](const auto& w) { return w.expired(); });
      failure_watches_.push_back(watch);
      return watch;
    }
  }
  (*watch)();
  return watch;
}

void DeviceChannel::reader_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The catch-up request this pass answers (none: 0), or the stop of the blocking
    // read a request cuts short.
    std::uint64_t answering = 0;
    // New for each pass, because a stop source cannot be reset once stopped. nudge_ receives a
    // copy that shares its stop state, so catch_up() can end this very read.
    std::stop_source nudge;
    {
      std::lock_guard lock(mu_);
      // Requests are compared by count, so one made while the reader was busy routing is noticed
      // here even though no blocking read was there to be stopped.
      if (catch_up_asked_ != catch_up_done_) {
        answering = catch_up_asked_;
      } else {
        nudge_ = nudge;
      }
    }
    std::string report;
    try {
      if (answering) {
        // A past deadline takes only what is queued.
        report = connection_->read_packet(hid::Clock::now() - std::chrono::seconds(1), stop);
      } else {
        // read_packet() takes a single token, so the thread's own stop is passed on to the nudge;
        // either one then ends the blocking read.
        std::stop_callback forward(stop, [&nudge] { nudge.request_stop(); });
        report = connection_->read_packet(std::nullopt, nudge.get_token());
      }
    } catch (const platform::TimeoutError&) {
      // Nothing queued any more: all the request found queued has been routed.
      {
        std::lock_guard lock(mu_);
        // Only the count seen at the start of the pass is marked done. If requests 1 and 2 were
        // asked, answering is 2 and both callers wake; a request 3 made meanwhile still differs
        // from 2 and gets its own pass.
        catch_up_done_ = std::max(catch_up_done_, answering);
      }
      caught_up_cv_.notify_all();
      continue;
    } catch (const OsError& e) {
      if (stop.stop_requested()) break;
      // The blocking read was cut short by catch_up(), not by a closed node; the next pass answers
      // the request.
      if (!answering && e.error_number() == ECANCELED && nudge.stop_requested()) continue;
      if (e.device_gone() || e.error_number() == ECANCELED) {
        fail(e.error_number(), e.what());
        return;
      }
      // A short or garbled transfer: the node is still there.
      if (hid_debug_detail::debug_enabled()) {
        hid_debug_detail::log_debug(std::string("device channel read failed: ") + e.what() + " (" +
                                    descriptor_.path + ")");
      }
      std::mutex pause_mu;
      std::condition_variable_any pause_cv;
      std::unique_lock pause_lock(pause_mu);
      // The predicate is never true, so only the stop or the end of the pause wakes this. It keeps
      // a node that fails repeatedly from spinning the thread, without delaying the destructor. An
      // open catch-up request stays open and is taken up again afterwards.
      pause_cv.wait_for(pause_lock, stop, READ_ERROR_PAUSE, [] { return false; });
      continue;
    } catch (const std::exception& e) {
      fail(EIO, e.what());
      return;
    }
    route(std::move(report));
  }
  // Reached only when the thread is told to stop. It lets watches still held learn that the
  // channel has closed.
  fail(ECANCELED, "device channel closed");
}

bool DeviceChannel::catch_up(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  if (failed_) return false;
  // The count goes up before the nudge and under the lock, so the reader, once interrupted, is
  // sure to find the request. If the wait times out, the request stays counted and the reader
  // still completes it.
  const std::uint64_t mine = ++catch_up_asked_;
  nudge_.request_stop();
  return caught_up_cv_.wait_for(lock, bound, [&] { return catch_up_done_ >= mine || failed_; }) && !failed_;
}

void DeviceChannel::route(std::string report) {
  const bool frame = is_frame(report);
  const bool stream = is_stream(report);
  std::vector<std::shared_ptr<Tap>> taps;
  {
    std::lock_guard lock(mu_);
    if (!frame) {
      if (inbox_.size() >= QUEUE_LIMIT) inbox_.pop_front();
      inbox_.push_back(report);
    }
    if (frame || stream) {
      std::erase_if(taps_, [](const auto& w) { return w.expired(); });
      for (auto& weak : taps_) {
        if (auto t = weak.lock()) taps.push_back(std::move(t));
      }
    }
  }
  if (!frame) inbox_cv_.notify_all();
  // Taps are filled after the channel's mutex is released, because their readers take the two
  // locks in the opposite order and would deadlock with this thread. The strong copies keep each
  // queue alive meanwhile.
  for (auto& t : taps) {
    {
      std::lock_guard lock(t->mu);
      // The client may have closed the tap after the list was copied; a report pushed now would
      // never be read.
      if (t->closed) continue;
      if (t->queue.size() >= QUEUE_LIMIT) t->queue.pop_front();
      t->queue.push_back(report);
    }
    t->cv.notify_all();
  }
}

void DeviceChannel::write(std::string_view report, const hid::Deadline& deadline, std::stop_token stop) {
  if (failed()) raise_failure();
  // Separate from mu_, so a slow write holds up other writers but not the reader, which keeps
  // reading and routing meanwhile.
  std::lock_guard lock(write_mu_);
  connection_->write_packet(report, deadline, std::move(stop));
}

std::string DeviceChannel::read_debug(const hid::Deadline& deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !inbox_.empty() || failed_; };
  for (;;) {
    if (!inbox_.empty()) {
      std::string r = std::move(inbox_.front());
      inbox_.pop_front();
      return r;
    }
    if (failed_) {
      // raise_failure() locks mu_ itself, and the mutex is not recursive.
      lock.unlock();
      raise_failure();
    }
    if (stop.stop_requested()) throw OsError(ECANCELED, "HID read cancelled");
    if (!deadline) {
      inbox_cv_.wait(lock, stop, ready);
    } else if (!inbox_cv_.wait_until(lock, stop, *deadline, ready)) {
      if (!stop.stop_requested()) throw platform::TimeoutError("read " + descriptor_.path + ": timed out");
    }
  }
}

void DeviceChannel::set_stream_handler(const void* owner, StreamHandler handler) {
  std::lock_guard lock(mu_);
  const auto mine = std::find_if(stream_handlers_.begin(), stream_handlers_.end(),
                                 [owner](const auto& entry) { return entry.first == owner; });
  if (!handler) {
    if (mine != stream_handlers_.end()) stream_handlers_.erase(mine);
    return;
  }
  auto shared = std::make_shared<const StreamHandler>(std::move(handler));
  if (mine != stream_handlers_.end()) {
    // Replaced in place, so the owner keeps its position in the order. The old handler object
    // lives on for anyone still holding it from stream_handlers().
    mine->second = std::move(shared);
  } else {
    stream_handlers_.emplace_back(owner, std::move(shared));
  }
}

std::vector<std::shared_ptr<const DeviceChannel::StreamHandler>> DeviceChannel::stream_handlers() const {
  // Returns a copy, so the caller can run the handlers without mu_ held. A handler removed after
  // the copy was taken may therefore still be called once more by its holder.
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const StreamHandler>> out;
  out.reserve(stream_handlers_.size());
  for (const auto& [owner, handler] : stream_handlers_) out.push_back(handler);
  return out;
}

std::unique_ptr<hid::ReportConnection> DeviceChannel::open_frame_tap() {
  auto tap = std::make_shared<Tap>();
  {
    std::lock_guard lock(mu_);
    // The channel keeps only a weak reference; the returned connection owns the tap, and route()
    // drops the entry once that is gone. Frames that arrived before this point are not delivered
    // to it.
    taps_.push_back(tap);
  }
  return std::make_unique<ChannelReportConnection>(shared_from_this(), std::move(tap));
}

std::unique_ptr<hid::ReportConnection> DeviceChannel::open_writer() {
  // The null tap is what makes read_report() throw EBADF on this connection.
  return std::make_unique<ChannelReportConnection>(shared_from_this(), nullptr);
}

// ---------------------------------------------------------------- session leases

namespace {

// The lock file of one session id of one node, held by its own descriptor: flock
// locks of two descriptors exclude each other, in one process as across processes.
// LEASE_UNAVAILABLE when the lock folder cannot be used; LEASE_TAKEN when another
// holder has it.
constexpr int LEASE_UNAVAILABLE = -1;
constexpr int LEASE_TAKEN = -2;

// Returns an open descriptor that the caller owns and must close to end the lock, or one of the
// two negative codes. Errors other than a taken lock do not reach the caller as exceptions.
int lease_file(const std::string& path, int sid) {
  try {
    const std::string stem = platform::mutex_file_stem(debug_mutex_name(path) + "_S" + std::to_string(sid));
    const auto file = platform::ensure_locks_dir() / (stem + ".lock");
    // O_CLOEXEC matters for the lock itself: flock belongs to the open file, so a started program
    // that inherited the descriptor would keep the session leased after it is closed here.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw OsError(errno, "open " + file.string());
    // LOCK_NB makes a taken lock return at once with EWOULDBLOCK instead of waiting for its
    // holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, since close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return LEASE_TAKEN;
      throw OsError(err, "flock " + file.string());
    }
    return fd;
  } catch (const std::exception& e) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      hid_debug_detail::log_warning(std::string("management session leases kept within the process: ") + e.what());
    });
    return LEASE_UNAVAILABLE;
  }
}

}  // namespace

std::shared_ptr<void> DeviceChannel::lease_session(int sid) {
  {
    std::lock_guard lock(mu_);
    // The id is reserved in the process's list before the lock file is tried. That list alone
    // keeps clients of this channel apart when the lock folder cannot be used, and the file access
    // then runs without mu_ held.
    if (std::find(leased_sids_.begin(), leased_sids_.end(), sid) != leased_sids_.end()) return nullptr;
    leased_sids_.push_back(sid);
  }
  const int fd = lease_file(descriptor_.path, sid);
  // The lease holds the channel through this reference, so the node's connection stays open for as
  // long as a session is leased.
  auto self = shared_from_this();
  auto give_back = [self, sid] {
    std::lock_guard lock(self->mu_);
    std::erase(self->leased_sids_, sid);
  };
  if (fd == LEASE_TAKEN) {
    give_back();
    return nullptr;
  }
  class Lease {
   public:
    Lease(std::function<void()> give_back, int fd) : give_back_(std::move(give_back)), fd_(fd) {}
    ~Lease() {
      // The file lock goes before the id. In the other order, a client of this process could find
      // the id free and then be refused by the lock still held here. The file itself is left in
      // place: if it were deleted, two holders could lock different files under one name.
      if (fd_ >= 0) ::close(fd_);
      give_back_();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    std::function<void()> give_back_;
    int fd_;
  };
  return std::make_shared<Lease>(std::move(give_back), fd);
}

// ---------------------------------------------------------------- the debug channel's handle

ChannelCtapConnection::ChannelCtapConnection(std::shared_ptr<DeviceChannel> channel) : channel_(std::move(channel)) {
  if (!channel_.load()) throw std::invalid_argument("no device channel");
}

std::shared_ptr<DeviceChannel> ChannelCtapConnection::held() const {
  auto ch = channel_.load();
  if (!ch) throw OsError(ECANCELED, "HID connection closed");
  return ch;
}

std::string ChannelCtapConnection::read_packet(const hid::Deadline& deadline, std::stop_token stop) {
  const auto ch = held();
  // read_debug() takes one token, so the caller's stop and this handle's close are joined in one
  // source. A callback whose token is already stopped runs at once, so a close just before this
  // point is not missed.
  std::stop_source wake;
  std::stop_callback on_stop(stop, [&] { wake.request_stop(); });
  std::stop_callback on_close(closing_.get_token(), [&] { wake.request_stop(); });
  return ch->read_debug(deadline, wake.get_token());
}

void ChannelCtapConnection::write_packet(std::string_view data, const hid::Deadline& deadline, std::stop_token stop) {
  held()->write(data, deadline, std::move(stop));
}

void ChannelCtapConnection::close() {
  // A read that got the channel before the line below is woken by this stop; one that comes later
  // finds no channel and throws in held(). The source stays stopped, so a closed handle cannot be
  // used again.
  closing_.request_stop();
  channel_.store(nullptr);
}

std::shared_ptr<DeviceChannel> channel_of(const fido_hid::CtapHidConnection* connection) {
  // A null connection, like one of another type, gives a null cast and so no channel.
  const auto* shared = dynamic_cast<const ChannelCtapConnection*>(connection);
  return shared ? shared->channel() : nullptr;
}

}  // namespace talvenor::devices
