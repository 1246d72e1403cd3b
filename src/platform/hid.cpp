/*
 * Turns hidraw and sysfs data into device descriptions and moves single reports over a
 * non-blocking descriptor. Enumeration resolves each class entry to its device folder and runs the
 * uevent text and descriptor bytes through the parsers, keeping a failure in the entry instead of
 * throwing. Opening a path gives a connection whose reads and writes try the system call first and
 * wait in ppoll only when it would block. Calls and close() share an in-flight count and a closed
 * flag, which together decide who releases the descriptors.
 */
#include "platform/hid.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

namespace talvenor::platform {

namespace {

// The gone flag is stored per row because it does not follow from a single Windows number: 1167,
// 433 and 6 are all marked gone.
struct ErrnoEntry {
  int error_number;
  int winerror;
  bool gone;
};

// The one table from errno to Windows error number and "device gone".
// POLLHUP/POLLERR and end-of-file on a node are reported as ENODEV.
constexpr std::array<ErrnoEntry, 9> ERRNO_TABLE{{
    {ENODEV, WINERROR_DEVICE_NOT_CONNECTED, true},
    {EIO, WINERROR_DEVICE_NOT_CONNECTED, true},
    {ESHUTDOWN, WINERROR_DEVICE_NOT_CONNECTED, true},
    {ENXIO, WINERROR_NO_SUCH_DEVICE, true},
    {EBADF, WINERROR_INVALID_HANDLE, true},
    {EACCES, WINERROR_ACCESS_DENIED, false},
    {ENOENT, WINERROR_FILE_NOT_FOUND, false},
    {ECANCELED, WINERROR_OPERATION_ABORTED, false},
    // A report descriptor that does not parse.
    {EBADMSG, WINERROR_INVALID_DATA, false},
}};

// A null result means the errno has no row, as with 0 or ETIMEDOUT; callers turn that into Windows
// number 0 and "not gone".
const ErrnoEntry* find_errno(int error_number) noexcept {
  for (const auto& e : ERRNO_TABLE) {
    if (e.error_number == error_number) return &e;
  }
  return nullptr;
}

}  // namespace

OsError::OsError(int error_number, const std::string& message)
    : std::runtime_error(message), errno_(error_number) {}

OsError::OsError(int error_number)
    : OsError(error_number, std::generic_category().message(error_number)) {}

int OsError::winerror_for(int error_number) noexcept {
  const auto* e = find_errno(error_number);
  return e ? e->winerror : 0;
}

bool OsError::is_device_gone(int error_number) noexcept {
  const auto* e = find_errno(error_number);
  return e && e->gone;
}

int OsError::mapped_winerror() const noexcept { return winerror_for(errno_); }

// ENODEV gives 1167, while ETIMEDOUT has no row and comes back as the plain errno.
int OsError::winerror() const noexcept {
  const int mapped = mapped_winerror();
  return mapped ? mapped : errno_;
}

bool OsError::device_gone() const noexcept { return is_device_gone(errno_); }

TimeoutError::TimeoutError(const std::string& message) : OsError(ETIMEDOUT, message) {}

}  // namespace talvenor::platform

namespace talvenor::platform::hid {

ShortTransferError::ShortTransferError(bool is_write, std::size_t expected, std::size_t got)
    : OsError(0, std::string(is_write ? "short write" : "short read") + ": expected " +
                     std::to_string(expected) + " bytes, got " + std::to_string(got)),
      is_write_(is_write),
      expected_(expected),
      got_(got) {}

// ---------------------------------------------------------------- descriptor

namespace {

// Types are bits 2 and 3 of an item's prefix byte, and the tags below are its upper four bits.
// Prefix 0x81 splits into size code 1, type 0 and tag 8: an Input item with one data byte.
constexpr std::uint8_t ITEM_TYPE_MAIN = 0;
constexpr std::uint8_t ITEM_TYPE_GLOBAL = 1;
constexpr std::uint8_t ITEM_TYPE_LOCAL = 2;
constexpr std::uint8_t LONG_ITEM_PREFIX = 0xFE;

constexpr std::uint8_t MAIN_INPUT = 0x8;
constexpr std::uint8_t MAIN_OUTPUT = 0x9;
constexpr std::uint8_t MAIN_FEATURE = 0xB;
constexpr std::uint8_t MAIN_COLLECTION = 0xA;
constexpr std::uint8_t MAIN_END_COLLECTION = 0xC;

constexpr std::uint8_t GLOBAL_USAGE_PAGE = 0x0;
constexpr std::uint8_t GLOBAL_REPORT_SIZE = 0x7;
constexpr std::uint8_t GLOBAL_REPORT_ID = 0x8;
constexpr std::uint8_t GLOBAL_REPORT_COUNT = 0x9;
constexpr std::uint8_t GLOBAL_PUSH = 0xA;
constexpr std::uint8_t GLOBAL_POP = 0xB;

constexpr std::uint8_t LOCAL_USAGE = 0x0;

// Nesting depth has no fixed limit in descriptors; real devices stay far below these bounds.
constexpr std::size_t MAX_GLOBAL_STACK = 32;
// Both bounds are inclusive: the 33rd pending Push and the 65th nested collection are refused.
constexpr std::size_t MAX_COLLECTION_DEPTH = 64;

// Values that stay in force until overwritten. Push and Pop save and restore all four together, so
// a Pop also brings back the earlier report ID.
struct GlobalState {
  std::uint32_t usage_page = 0;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::uint32_t report_id = 0;
};

}  // namespace

// Walks the items once. Global values carry over from one main item to the next, while a pending
// usage lasts only until the next main item. Field sizes add up as bits per report ID and become
// bytes only at the end, since single fields need not fill whole bytes.
ReportDescriptorInfo parse_report_descriptor(std::span<const std::uint8_t> data) {
  if (data.empty()) throw ReportDescriptorError("empty report descriptor");
  if (data.size() > MAX_REPORT_DESCRIPTOR_SIZE) {
    throw ReportDescriptorError("report descriptor longer than " +
                                std::to_string(MAX_REPORT_DESCRIPTOR_SIZE) + " bytes");
  }
  GlobalState g;
  std::vector<GlobalState> stack;
  bool have_usage = false;  // a Usage among the pending local items
  std::uint32_t first_usage = 0;
  // Zero means outside every collection, which is how a top-level collection is recognised.
  std::size_t depth = 0;
  bool have_top = false;
  ReportDescriptorInfo out;
  // Bits per report ID, input and output; at most 256 IDs.
  std::map<std::uint32_t, std::uint64_t> in_bits;
  std::map<std::uint32_t, std::uint64_t> out_bits;
  // The three directions are summed apart because the same report ID may occur in each of them.
  std::map<std::uint32_t, std::uint64_t> feature_bits;

  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t prefix = data[pos++];
    // Tested before the prefix is split: 0xFE would otherwise read as reserved type 3 with two
    // data bytes, and the walk would lose its place.
    if (prefix == LONG_ITEM_PREFIX) {
      // Long item: data size, tag, then the data; skipped.
      if (data.size() - pos < 2) throw ReportDescriptorError("truncated long item");
      const std::size_t len = data[pos];
      pos += 2;
      if (data.size() - pos < len) throw ReportDescriptorError("truncated long item");
      pos += len;
      continue;
    }
    // Size code 3 stands for four bytes, not three.
    static constexpr std::size_t SIZES[4] = {0, 1, 2, 4};
    const std::size_t size = SIZES[prefix & 0x03];
    const std::uint8_t type = (prefix >> 2) & 0x03;
    const std::uint8_t tag = prefix >> 4;
    // pos never passes data.size(), so the subtraction cannot wrap, and the data bytes are read
    // only after this check.
    if (data.size() - pos < size) throw ReportDescriptorError("truncated item");
    std::uint32_t value = 0;
    // Little-endian: the bytes 01 FF give 0xFF01. An item without data has the value 0.
    for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t{data[pos + i]} << (8 * i);
    pos += size;

    if (type == ITEM_TYPE_MAIN) {
      if (tag == MAIN_INPUT || tag == MAIN_OUTPUT || tag == MAIN_FEATURE) {
        auto& bits = tag == MAIN_INPUT ? in_bits : tag == MAIN_OUTPUT ? out_bits : feature_bits;
        // Both factors can use the full 32 bits, so the product is formed in 64 bits, where it
        // cannot overflow.
        const std::uint64_t add = std::uint64_t{g.report_size} * g.report_count;
        std::uint64_t& total = bits[g.report_id];
        // The limit is 16384 * 8 = 131072 bits. Testing the addend by itself first keeps total +
        // add from wrapping, as total is already within the limit.
        if (add > std::uint64_t{MAX_REPORT_SIZE} * 8 ||
            total + add > std::uint64_t{MAX_REPORT_SIZE} * 8) {
          throw ReportDescriptorError("report longer than " + std::to_string(MAX_REPORT_SIZE) +
                                      " bytes");
        }
        total += add;
      } else if (tag == MAIN_COLLECTION) {
        // Only the outermost collections are recorded; nested ones just change the depth.
        if (depth == 0) {
          // The usage of a top-level collection: a 4-byte Usage carries its own page.
          const std::uint32_t u = have_usage ? first_usage : 0;
          CollectionUsage top;
          // A Usage of 0xFF000001 gives page 0xFF00 and usage 1. A plain Usage of 6 takes its page
          // from the current Usage Page item.
          if (u > 0xFFFF) {
            top.usage_page = static_cast<std::uint16_t>(u >> 16);
            top.usage = static_cast<std::uint16_t>(u & 0xFFFF);
          } else {
            top.usage_page = static_cast<std::uint16_t>(g.usage_page & 0xFFFF);
            top.usage = static_cast<std::uint16_t>(u);
          }
          if (!have_top) {
            out.usage_page = top.usage_page;
            out.usage = top.usage;
          }
          out.collections.push_back(top);
          have_top = true;
        }
        // Counted for nested collections too, so that each End Collection has one to match.
        if (++depth > MAX_COLLECTION_DEPTH) {
          throw ReportDescriptorError("collections nested too deeply");
        }
      } else if (tag == MAIN_END_COLLECTION) {
        // Checked before the decrement because depth is unsigned and would wrap below zero.
        if (depth == 0) throw ReportDescriptorError("End Collection without Collection");
        --depth;
      }
      // Reserved main tags: no report bits (the kernel skips them too).
      have_usage = false;  // local items end with every main item
    } else if (type == ITEM_TYPE_GLOBAL) {
      switch (tag) {
        case GLOBAL_USAGE_PAGE: g.usage_page = value; break;
        case GLOBAL_REPORT_SIZE: g.report_size = value; break;
        case GLOBAL_REPORT_COUNT: g.report_count = value; break;
        case GLOBAL_REPORT_ID:
          // ID 0 is refused because the bit maps use that key for reports without an ID.
          if (value == 0 || value > 0xFF) throw ReportDescriptorError("report ID out of range");
          g.report_id = value;
          // Kept in the result, not in the global state, so a later Pop does not undo it.
          out.uses_report_ids = true;
          break;
        case GLOBAL_PUSH:
          if (stack.size() >= MAX_GLOBAL_STACK) throw ReportDescriptorError("Push too deep");
          stack.push_back(g);
          break;
        case GLOBAL_POP:
          if (stack.empty()) throw ReportDescriptorError("Pop without Push");
          g = stack.back();
          stack.pop_back();
          break;
        default: break;  // logical/physical ranges, units: not needed here
      }
    } else if (type == ITEM_TYPE_LOCAL) {
      // With several usages before a collection the first one names it; the rest are ignored.
      if (tag == LOCAL_USAGE && !have_usage) {
        first_usage = size == 4 ? value : value & 0xFFFF;
        have_usage = true;
      }
    }
    // Reserved item type 3: skipped, as the kernel does.
  }
  if (!have_top) throw ReportDescriptorError("no top-level collection");
  // Takes the largest single report, not the sum over IDs: 64 bits under ID 1 and 160 under ID 2
  // give 20 bytes. Partial bytes round up, so 12 bits need 2 bytes, and a direction without fields
  // gives 0.
  auto largest = [](const std::map<std::uint32_t, std::uint64_t>& bits) {
    std::uint64_t best = 0;
    for (const auto& [id, b] : bits) best = std::max(best, b);
    return static_cast<std::size_t>((best + 7) / 8);
  };
  out.max_input_size = largest(in_bits);
  out.max_output_size = largest(out_bits);
  out.max_feature_size = largest(feature_bits);
  return out;
}

// ---------------------------------------------------------------- uevent

std::map<std::string, std::string> parse_uevent(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed: the line takes the whole rest, and the
    // emptied text ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first '=' splits the line, so a value may contain more of them. A repeated key
    // keeps its last value.
    out.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

namespace {

// Eight hex digits fit 32 bits, so the range is judged on the full value before it is narrowed:
// "00001915" passes a limit of 0xFFFF, "00011915" does not. out is written only on success.
bool parse_hex_field(std::string_view s, std::uint32_t max, std::uint16_t& out) {
  if (s.empty() || s.size() > 8) return false;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The end pointer must reach the end of the field, which turns away trailing characters such as
  // those in "12x".
  if (ec != std::errc{} || ptr != s.data() + s.size() || v > max) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

// Splits at the first two colons. A third one stays in the last field, where it fails the hex
// parse.
std::optional<HidId> parse_hid_id(std::string_view text) {
  const auto a = text.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = text.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  HidId id;
  if (!parse_hex_field(text.substr(0, a), 0xFFFF, id.bus) ||
      !parse_hex_field(text.substr(a + 1, b - a - 1), 0xFFFF, id.vid) ||
      !parse_hex_field(text.substr(b + 1), 0xFFFF, id.pid)) {
    return std::nullopt;
  }
  return id;
}

// ---------------------------------------------------------------- enumeration

void describe_by_descriptor(std::span<const std::uint8_t> descriptor, HidDeviceInfo& info) {
  try {
    // Parsed into a local first, so a descriptor that throws leaves the usage and size fields of
    // info as they were.
    const auto parsed = parse_report_descriptor(descriptor);
    info.usage_page = parsed.usage_page;
    info.usage = parsed.usage;
    info.report_size_in = parsed.max_input_size;
    info.report_size_out = parsed.max_output_size;
    info.report_size_feature = parsed.max_feature_size;
    info.uses_report_ids = parsed.uses_report_ids;
  } catch (const ReportDescriptorError& e) {
    info.error = EBADMSG;
    info.error_message = std::string("report descriptor: ") + e.what();
  }
}

namespace {

constexpr std::size_t MAX_SYSFS_TEXT = 4096;

// Reads up to `limit` bytes; errno on failure, E2BIG when longer.
int read_file(const std::filesystem::path& p, std::size_t limit, std::string& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Cleared only once the open has succeeded. After a later failure out may hold the part read so
  // far, so callers must go by the result code.
  out.clear();
  char buf[4096];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, since close() below may change errno.
      err = errno;
      break;
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past limit; a file of exactly limit bytes is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      err = E2BIG;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

// An unreadable file and an empty one both give nullopt, which lets the caller fall back to
// another source.
std::optional<std::string> read_sysfs_string(const std::filesystem::path& p) {
  std::string s;
  if (read_file(p, MAX_SYSFS_TEXT, s) != 0) return std::nullopt;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

// Treats an empty value like a missing key, so a bare "HID_UNIQ=" leaves the serial number unset.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& m,
                                     const std::string& key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// "hidraw12" gives 12; "hidraw" and "hidraw1x" are refused.
std::optional<int> hidraw_number(std::string_view name) {
  static constexpr std::string_view PREFIX = "hidraw";
  if (name.substr(0, PREFIX.size()) != PREFIX || name.size() == PREFIX.size()) return std::nullopt;
  const auto digits = name.substr(PREFIX.size());
  int n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars accepts a minus sign, so "hidraw-1" has to be ruled out by the sign of n.
  if (ec != std::errc{} || ptr != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

// Works in stages and returns at the first failure, leaving in place what earlier stages filled
// in. A node whose descriptor cannot be read therefore still shows its bus, IDs and names.
void describe_node(const std::filesystem::path& node, HidDeviceInfo& info) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The symlink must be resolved first: the parent folders used below are those of the real device
  // tree, not of the class folder.
  const fs::path device = fs::canonical(node / "device", ec);
  if (ec) {
    info.error = ec.value();
    info.error_message = "cannot resolve " + (node / "device").string() + ": " + ec.message();
    return;
  }
  info.sysfs_path = device.string();

  std::string text;
  if (const int err = read_file(device / "uevent", MAX_SYSFS_TEXT, text); err != 0) {
    info.error = err;
    info.error_message = "cannot read " + (device / "uevent").string() + ": " +
                         std::generic_category().message(err);
    return;
  }
  const auto uevent = parse_uevent(text);
  const auto id_text = uevent.find("HID_ID");
  const auto id = id_text == uevent.end() ? std::nullopt : parse_hid_id(id_text->second);
  if (!id) {
    info.error = EBADMSG;
    info.error_message = "no valid HID_ID in " + (device / "uevent").string();
    return;
  }
  info.bus = id->bus;
  info.vid = id->vid;
  info.pid = id->pid;

  // USB strings live on the USB device: the HID device's parent is the USB
  // interface, whose parent is the device.
  if (id->bus == HID_BUS_USB) {
    const fs::path interface = device.parent_path();
    const fs::path usb = interface.parent_path();
    // The bus number alone does not prove this layout, since a virtual device can claim USB too.
    // Both marker files must exist before the strings are taken from the grandparent folder.
    if (fs::exists(interface / "bInterfaceNumber", ec) && fs::exists(usb / "idVendor", ec)) {
      info.product_name = read_sysfs_string(usb / "product");
      info.serial_number = read_sysfs_string(usb / "serial");
    }
  }
  // The uevent values only fill the gaps, so strings from the USB device win where they exist.
  if (!info.product_name) info.product_name = non_empty(uevent, "HID_NAME");
  if (!info.serial_number) info.serial_number = non_empty(uevent, "HID_UNIQ");

  std::string desc;
  if (const int err = read_file(device / "report_descriptor", MAX_REPORT_DESCRIPTOR_SIZE, desc);
      err != 0) {
    // A descriptor over the limit is reported as EBADMSG, the same as one that does not parse;
    // other errors keep their errno.
    info.error = err == E2BIG ? EBADMSG : err;
    info.error_message = err == E2BIG ? "report descriptor longer than " +
                                            std::to_string(MAX_REPORT_DESCRIPTOR_SIZE) + " bytes"
                                      : "cannot read " +
                                            (device / "report_descriptor").string() + ": " +
                                            std::generic_category().message(err);
    return;
  }
  describe_by_descriptor({reinterpret_cast<const std::uint8_t*>(desc.data()), desc.size()}, info);
}

}  // namespace

std::vector<HidDeviceInfo> enumerate_hidraw(const std::filesystem::path& sys_root,
                                            const std::filesystem::path& dev_root) {
  namespace fs = std::filesystem;
  std::vector<HidDeviceInfo> out;
  std::error_code ec;
  fs::directory_iterator it(sys_root / "class" / "hidraw", ec);
  if (ec) return out;  // no hidraw class: no HID devices
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure while walking the folder ends the listing but keeps the nodes already found.
    if (ec) break;
    const auto name = it->path().filename().string();
    const auto number = hidraw_number(name);
    if (!number) continue;
    HidDeviceInfo info;
    info.number = *number;
    info.path = (dev_root / name).string();
    // The result is added even when this records an error, so callers must look at error before
    // using the descriptor fields.
    describe_node(it->path(), info);
    out.push_back(std::move(info));
  }
  // Directory order is unspecified. Sorting by number puts hidraw2 before hidraw10, which sorting
  // by path would not.
  std::sort(out.begin(), out.end(),
            [](const HidDeviceInfo& a, const HidDeviceInfo& b) { return a.number < b.number; });
  return out;
}

LinuxHidBackend::LinuxHidBackend(std::filesystem::path sys_root, std::filesystem::path dev_root)
    : sys_root_(std::move(sys_root)), dev_root_(std::move(dev_root)) {}

std::vector<HidDeviceInfo> LinuxHidBackend::enumerate() {
  return enumerate_hidraw(sys_root_, dev_root_);
}

std::unique_ptr<ReportConnection> LinuxHidBackend::open(const std::string& path,
                                                        std::size_t report_size_in,
                                                        bool uses_report_ids) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Copied before the message is built, as the string work may change errno.
    const int err = errno;
    throw OsError(err, "cannot open " + path + ": " + std::generic_category().message(err));
  }
  // The connection owns fd from here on; its constructor closes it before throwing for a bad size
  // or a failed eventfd.
  return std::make_unique<HidrawConnection>(fd, path, report_size_in, uses_report_ids);
}

// ---------------------------------------------------------------- connection

// Counts a call in flight; the last one out after close releases the fds.
class HidrawConnection::Call {
 public:
  explicit Call(HidrawConnection& c) : c_(c) {
    // Counted before closed_ is tested. In the other order close() could see no calls and release
    // the descriptors between the test and the count.
    c_.in_flight_.fetch_add(1);
    if (c_.closed_.load()) {
      // A constructor that throws gets no destructor call, so the count is taken back by hand.
      leave();
      throw OsError(ECANCELED, "HID connection closed");
    }
  }
  ~Call() { leave(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  void leave() noexcept {
    if (done_) return;
    done_ = true;
    // fetch_sub returns the old value, so 1 means no other call remains. If close() and a call
    // both arrive here, released_ lets just one of them close the descriptors.
    if (c_.in_flight_.fetch_sub(1) == 1 && c_.closed_.load()) c_.release_descriptors();
  }
  HidrawConnection& c_;
  bool done_ = false;
};

HidrawConnection::HidrawConnection(int fd, std::string path, std::size_t report_size_in,
                                   bool uses_report_ids)
    : path_(std::move(path)),
      report_size_in_(report_size_in),
      uses_report_ids_(uses_report_ids),
      fd_(fd),
      wake_fd_(-1) {
  // The destructor does not run when the constructor throws, so each error path here closes fd
  // itself.
  if (report_size_in_ == 0 || report_size_in_ > MAX_REPORT_SIZE) {
    ::close(fd);
    throw std::invalid_argument("HID input report size out of range: " +
                                std::to_string(report_size_in));
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(fd);
    throw OsError(err, "eventfd: " + std::generic_category().message(err));
  }
  // Non-blocking, so a read or write never sleeps outside poll().
  const int flags = ::fcntl(fd_, F_GETFL);
  // A descriptor passed in directly may still be blocking; one from the backend's open() already
  // has the flag.
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  struct stat st {};
  // Decides between send() and write() in write_report. If fstat fails, the descriptor is treated
  // as a plain node.
  is_socket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

// No call may still be running here, since it would go on using the members. The second release
// does nothing when close() has already done it.
HidrawConnection::~HidrawConnection() {
  close();
  release_descriptors();
}

void HidrawConnection::close() {
  // Counted as a call while it writes: whoever leaves last, this or a call returning on another
  // thread, releases the descriptors, never while the wake-up is being written.
  in_flight_.fetch_add(1);
  // Only the first close writes, so a repeated one never touches a wake_fd_ that may already be
  // released.
  if (!closed_.exchange(true)) {
    const std::uint64_t one = 1;
    // The eventfd stays readable: every waiter, now and later, wakes.
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (in_flight_.fetch_sub(1) == 1) release_descriptors();
}

void HidrawConnection::release_descriptors() noexcept {
  // Closing twice could hit a number the process has since reused for another file; the exchange
  // lets one caller through.
  if (released_.exchange(true)) return;
  ::close(fd_);
  ::close(wake_fd_);
}

// Never returns; the switch statements in write_report and read_report rely on that where a case
// has no break.
void HidrawConnection::fail(int error_number, const char* what) const {
  if (error_number == ECANCELED) throw OsError(ECANCELED, std::string(what) + " cancelled");
  throw OsError(error_number, std::string(what) + " " + path_ + ": " +
                                  std::generic_category().message(error_number));
}

HidrawConnection::Wake HidrawConnection::wait(short events, const Deadline& deadline,
                                              int cancel_fd) const {
  // After a signal the loop starts over and works out the remaining time anew, so interruptions do
  // not extend the deadline.
  for (;;) {
    pollfd fds[3] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const nfds_t nfds = cancel_fd >= 0 ? 3 : 2;
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      // A deadline already past returns without polling the node.
      if (left <= Clock::duration::zero()) return Wake::timeout;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // 1.5 s left becomes tv_sec 1 and tv_nsec 500000000. Without a deadline the timeout stays
      // null and ppoll waits indefinitely.
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    const int r = ::ppoll(fds, nfds, timeout, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(errno, "poll");
    }
    // Looked at before the node, so a steady stream of reports cannot hold back a close or a
    // cancellation.
    if (fds[1].revents || (nfds == 3 && fds[2].revents)) return Wake::cancelled;
    if (r == 0) return Wake::timeout;
    if (fds[0].revents & POLLNVAL) fail(EBADF, "poll");
    // Comes before the hangup test: a node can be readable and hung up at once, and its queued
    // reports should still be read.
    if (fds[0].revents & events) return Wake::ready;
    if (fds[0].revents & (POLLHUP | POLLERR)) return Wake::hangup;
  }
}

namespace {

// A per-call eventfd that a stop request signals.
class CancelFd {
 public:
  explicit CancelFd(const std::stop_token& token) {
    // The token can never be stopped, so fd_ stays -1 and wait() polls only the node and the close
    // eventfd.
    if (!token.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
      const int err = errno;
      throw OsError(err, "eventfd: " + std::generic_category().message(err));
    }
    // If the stop was requested before this point, the callback runs right here and the eventfd is
    // readable at once, so the request is not missed.
    callback_.emplace(token, Signal{fd_});
  }
  ~CancelFd() {
    // Must precede the close: destroying the callback waits for one running on another thread, so
    // Signal cannot write to a closed or reused descriptor.
    callback_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    }
  };
  int fd_ = -1;
  std::optional<std::stop_callback<Signal>> callback_;
};

}  // namespace

void HidrawConnection::write_report(std::span<const std::uint8_t> data, Deadline deadline,
                                    std::stop_token cancel) {
  // Keeps the descriptors open until this function returns, even if another thread calls close()
  // meanwhile.
  Call call(*this);
  if (cancel.stop_requested()) fail(ECANCELED, "write");
  // Made only when the device makes the write wait: most writes go straight out.
  std::optional<CancelFd> cancel_fd;
  // Report ID 0x00, then the data, in one write.
  constexpr std::size_t STACK_REPORT = 1024;
  // Left uninitialised on purpose of speed or not, only the first len bytes are filled and sent.
  // Reports above 1024 data bytes use the vector instead.
  std::array<std::uint8_t, STACK_REPORT + 1> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small.data();
  if (data.size() > STACK_REPORT) {
    large.resize(data.size() + 1);
    buf = large.data();
  }
  buf[0] = 0x00;
  // memcpy must not be given a null pointer even for zero bytes, which an empty span may hold.
  if (!data.empty()) std::memcpy(buf + 1, data.data(), data.size());
  const std::size_t len = data.size() + 1;
  for (;;) {
    if (closed_.load() || cancel.stop_requested()) fail(ECANCELED, "write");
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE, which would by
    // default end the process.
    const ssize_t n = is_socket_ ? ::send(fd_, buf, len, MSG_NOSIGNAL) : ::write(fd_, buf, len);
    if (n >= 0) {
      // The count includes the ID byte: 64 data bytes must come back as 65.
      if (static_cast<std::size_t>(n) != len) {
        throw ShortTransferError(true, len, static_cast<std::size_t>(n));
      }
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Kept for later rounds of the loop, so a write that waits repeatedly makes just one
      // eventfd.
      if (!cancel_fd) cancel_fd.emplace(cancel);
      switch (wait(POLLOUT, deadline, cancel_fd->fd())) {
        case Wake::cancelled: fail(ECANCELED, "write");
        case Wake::hangup: fail(ENODEV, "write");
        case Wake::timeout: throw TimeoutError("write " + path_ + ": timed out");
        case Wake::ready: continue;
      }
    }
    // The far end of the node closed: the device is gone.
    fail(err == EPIPE || err == ECONNRESET ? ENODEV : err, "write");
  }
}

std::vector<std::uint8_t> HidrawConnection::read_report(Deadline deadline,
                                                        std::stop_token cancel) {
  Call call(*this);
  if (cancel.stop_requested()) fail(ECANCELED, "read");
  CancelFd cancel_fd(cancel);
  // One byte of room past the report shows an over-long one.
  const std::size_t room = report_size_in_ + (uses_report_ids_ ? 1 : 0) + 1;
  // With 64-byte reports this is 65 bytes, or 66 when an ID byte comes first. The zero fill also
  // serves as the padding of short numbered reports.
  std::vector<std::uint8_t> buf(room);
  bool last_try = false;
  bool hangup = false;
  for (;;) {
    if (closed_.load() || cancel.stop_requested()) fail(ECANCELED, "read");
    // Reading before waiting is what returns a queued report even when the deadline has passed.
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (uses_report_ids_) {
        // Numbered: ID byte first, shorter reports padded as Windows does.
        if (got > report_size_in_ + 1) throw ShortTransferError(false, report_size_in_ + 1, got);
        // With 64-byte reports and 10 bytes read, 65 bytes remain after the ID is dropped and 64
        // after the resize: 9 of data, then zeros.
        buf.erase(buf.begin());
        buf.resize(report_size_in_, 0);
        return buf;
      }
      // Unnumbered reports must match exactly; a shorter one is refused, not padded.
      if (got != report_size_in_) throw ShortTransferError(false, report_size_in_, got);
      buf.resize(got);
      return buf;
    }
    if (n == 0) fail(ENODEV, "read");  // end of file: the node is gone
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) fail(err == ECONNRESET ? ENODEV : err, "read");
    // Reached only when the read after a hangup found nothing queued and gave no error of its own,
    // so the node counts as gone.
    if (hangup) fail(ENODEV, "read");
    if (last_try) throw TimeoutError("read " + path_ + ": timed out");
    // Each break leaves only the switch, so the loop reads once more. That picks up a report
    // arriving just as the wait timed out.
    switch (wait(POLLIN, deadline, cancel_fd.fd())) {
      case Wake::cancelled: fail(ECANCELED, "read");
      case Wake::timeout: last_try = true; break;  // one more look, then time out
      case Wake::hangup: hangup = true; break;     // the read tells the node's error
      case Wake::ready: break;
    }
  }
}

}  // namespace talvenor::platform::hid
