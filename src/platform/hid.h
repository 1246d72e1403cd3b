// HID layer: report connections over hidraw, the OS error type shared by the
// device layers, enumeration of /sys/class/hidraw and a report-descriptor
// parser of our own.
//
// A report connection exchanges single reports without their report-ID byte.
// On hidraw a write goes out as 0x00 followed by the data in one write(); a
// read of an unnumbered report carries no ID byte (a numbered one has its ID
// stripped). Reads wait in poll() on the node and on an eventfd, so close()
// and cancellation wake them: no thread stays blocked on a closed descriptor.
//
// close() is a shutdown: every later call fails, calls in flight wake and
// fail with OsError(ECANCELED, 995), and the descriptor itself is released
// when the last call in flight returns.
//
// Errors are OsError with the errno and the Windows error number the one
// table below maps it to; device_gone() tells a vanished device from other
// failures. The backend (hidraw or the virtual bus of hid_fake.h) is given
// to callers as a HidBackend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {

// An operating-system failure: errno, the Windows error number it stands for
// and whether it means the device is gone. errno 0 is a failure the OS did not
// number (a short transfer).
class OsError : public std::runtime_error {
 public:
  OsError(int error_number, const std::string& message);
  // strerror(error_number) as the message.
  explicit OsError(int error_number);

  int error_number() const noexcept { return errno_; }
  // The mapped Windows number, or 0 when the table has none.
  int mapped_winerror() const noexcept;
  // What a "WinError %d" slot prints: the mapped Windows number, else the errno.
  int winerror() const noexcept;
  bool device_gone() const noexcept;

  // The table itself, for callers that hold a bare errno.
  static int winerror_for(int error_number) noexcept;
  static bool is_device_gone(int error_number) noexcept;

 private:
  int errno_;
};

// A wait that reached its deadline (ETIMEDOUT).
class TimeoutError : public OsError {
 public:
  explicit TimeoutError(const std::string& message);
};

// Windows numbers of the table (ERROR_*), for callers that compare.
inline constexpr int WINERROR_FILE_NOT_FOUND = 2;
inline constexpr int WINERROR_ACCESS_DENIED = 5;
inline constexpr int WINERROR_INVALID_HANDLE = 6;
inline constexpr int WINERROR_INVALID_DATA = 13;
inline constexpr int WINERROR_NO_SUCH_DEVICE = 433;
inline constexpr int WINERROR_OPERATION_ABORTED = 995;
inline constexpr int WINERROR_DEVICE_NOT_CONNECTED = 1167;

}  // namespace talvenor::platform

namespace talvenor::platform::hid {

using Clock = std::chrono::steady_clock;
// No deadline: wait until a report, close or cancellation.
using Deadline = std::optional<Clock::time_point>;

// A transfer that moved a different number of bytes than the report holds.
// Not device gone (errno 0). Counts include the report-ID byte on hidraw.
class ShortTransferError : public OsError {
 public:
  ShortTransferError(bool is_write, std::size_t expected, std::size_t got);
  bool is_write() const noexcept { return is_write_; }
  std::size_t expected() const noexcept { return expected_; }
  std::size_t got() const noexcept { return got_; }

 private:
  bool is_write_;
  std::size_t expected_;
  std::size_t got_;
};

// One open HID interface. write_report and read_report may run on different
// threads at the same time; callers serialise their own reads and writes.
class ReportConnection {
 public:
  virtual ~ReportConnection() = default;
  ReportConnection() = default;
  ReportConnection(const ReportConnection&) = delete;
  ReportConnection& operator=(const ReportConnection&) = delete;

  // Sends one output report: `data` without a report-ID byte. A device that does
  // not take it waits like a read: TimeoutError at the deadline (a past deadline
  // still tries once); OsError(ECANCELED) when `cancel` is requested or the
  // connection is closed.
  virtual void write_report(std::span<const std::uint8_t> data, Deadline deadline = std::nullopt,
                            std::stop_token cancel = {}) = 0;
  // Waits for one input report and returns it without its report-ID byte.
  // A report already queued is returned even if the deadline has passed (a
  // past deadline drains). TimeoutError at the deadline; OsError(ECANCELED)
  // when `cancel` is requested or the connection is closed.
  virtual std::vector<std::uint8_t> read_report(Deadline deadline = std::nullopt,
                                                std::stop_token cancel = {}) = 0;
  // Shutdown; idempotent. Safe from any thread while calls are in flight.
  virtual void close() = 0;
};

// The usage of one top-level collection.
struct CollectionUsage {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  bool operator==(const CollectionUsage&) const = default;
};

// Summary of a report descriptor.
struct ReportDescriptorInfo {
  std::uint16_t usage_page = 0;  // of the first top-level collection
  std::uint16_t usage = 0;
  // Every top-level collection, in descriptor order (Windows makes one HID
  // device of each; hidraw one node for all).
  std::vector<CollectionUsage> collections;
  std::size_t max_input_size = 0;   // bytes of the largest input report, no ID byte
  std::size_t max_output_size = 0;  // likewise for output reports
  std::size_t max_feature_size = 0;  // and feature reports
  bool uses_report_ids = false;
  bool operator==(const ReportDescriptorInfo&) const = default;
};

inline constexpr std::size_t MAX_REPORT_DESCRIPTOR_SIZE = 4096;
// The kernel's HID core refuses longer reports.
inline constexpr std::size_t MAX_REPORT_SIZE = 16384;

// A descriptor that does not parse (std::invalid_argument with the reason).
class ReportDescriptorError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

ReportDescriptorInfo parse_report_descriptor(std::span<const std::uint8_t> data);

// KEY=value lines of a sysfs uevent file; lines without '=' are skipped.
std::map<std::string, std::string> parse_uevent(std::string_view text);

struct HidId {
  std::uint16_t bus = 0;  // 0x0003 USB, 0x0005 Bluetooth
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};
// "0003:00001915:0000520F"; nullopt when malformed or out of range.
std::optional<HidId> parse_hid_id(std::string_view text);

inline constexpr std::uint16_t HID_BUS_USB = 0x0003;

// One hidraw node as enumeration sees it. Nothing is opened to build it.
struct HidDeviceInfo {
  std::string path;  // "/dev/hidrawN" (under the backend's device root)
  int number = -1;   // N
  std::uint16_t bus = 0;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> product_name;
  std::optional<std::string> serial_number;
  // From the report descriptor; zero when `error` is set.
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::size_t report_size_in = 0;  // bytes, no ID byte
  std::size_t report_size_out = 0;
  std::size_t report_size_feature = 0;
  bool uses_report_ids = false;
  // The resolved sysfs folder of the HID device ("" on the virtual bus).
  std::string sysfs_path;
  // errno of a sysfs entry that could not be read (EACCES, ENOENT, ...), or
  // EBADMSG for a descriptor that does not parse or is too long; 0 when fine.
  int error = 0;
  std::string error_message;
  bool operator==(const HidDeviceInfo&) const = default;
};

// Fills the descriptor fields of `info` (usage pair, report sizes, report
// IDs), or sets `error` to EBADMSG with the reason when it does not parse.
void describe_by_descriptor(std::span<const std::uint8_t> descriptor, HidDeviceInfo& info);

// Where connections and listings come from: hidraw, or the virtual bus.
class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every node, ordered by hidraw number.
  virtual std::vector<HidDeviceInfo> enumerate() = 0;
  // Opens `path` for reports of `report_size_in` data bytes. OsError on failure.
  virtual std::unique_ptr<ReportConnection> open(const std::string& path,
                                                 std::size_t report_size_in,
                                                 bool uses_report_ids = false) = 0;
  // The backend whose nodes these are: a handle that forwards to another backend
  // names that one, so both reach the same shared connection of a node.
  virtual const void* identity() const noexcept { return this; }
};

// Reads <sys_root>/class/hidraw/*; paths are <dev_root>/hidrawN.
std::vector<HidDeviceInfo> enumerate_hidraw(const std::filesystem::path& sys_root = "/sys",
                                            const std::filesystem::path& dev_root = "/dev");

// The process's backend (hidraw unless a test executable put another in
// place before the supervisor started; see process_layers.h).
HidBackend& process_backend();
// An owned backend that forwards to process_backend(), for modules that own theirs.
std::unique_ptr<HidBackend> process_backend_handle();

class LinuxHidBackend : public HidBackend {
 public:
  explicit LinuxHidBackend(std::filesystem::path sys_root = "/sys",
                           std::filesystem::path dev_root = "/dev");
  std::vector<HidDeviceInfo> enumerate() override;
  std::unique_ptr<ReportConnection> open(const std::string& path, std::size_t report_size_in,
                                         bool uses_report_ids = false) override;

 private:
  std::filesystem::path sys_root_;
  std::filesystem::path dev_root_;
};

// The hidraw report connection over an open descriptor (a hidraw node, or in
// tests a socket standing in for one). Takes ownership of `fd`.
class HidrawConnection : public ReportConnection {
 public:
  HidrawConnection(int fd, std::string path, std::size_t report_size_in,
                   bool uses_report_ids = false);
  ~HidrawConnection() override;

  void write_report(std::span<const std::uint8_t> data, Deadline deadline = std::nullopt,
                    std::stop_token cancel = {}) override;
  std::vector<std::uint8_t> read_report(Deadline deadline = std::nullopt,
                                        std::stop_token cancel = {}) override;
  void close() override;

  const std::string& path() const noexcept { return path_; }

 private:
  class Call;
  void release_descriptors() noexcept;
  [[noreturn]] void fail(int error_number, const char* what) const;
  enum class Wake { ready, hangup, timeout, cancelled };
  // Waits for `events` on the node, close, cancellation or the deadline.
  Wake wait(short events, const Deadline& deadline, int cancel_fd) const;

  std::string path_;
  std::size_t report_size_in_;
  bool uses_report_ids_;
  bool is_socket_ = false;
  int fd_;
  int wake_fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> in_flight_{0};
};

}  // namespace talvenor::platform::hid
