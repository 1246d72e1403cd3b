#include "platform/usb_hub.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

namespace talvenor::platform::usb_hub {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_DESCRIPTORS_BYTES = 65536;
constexpr std::size_t MAX_ATTR_BYTES = 256;

std::optional<std::string> read_file(const fs::path& p, std::size_t max) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(max + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > max) return std::nullopt;
  out.resize(got);
  return out;
}

std::string attr(const fs::path& dir, const char* name) {
  auto v = read_file(dir / name, MAX_ATTR_BYTES).value_or("");
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

std::optional<unsigned> number(std::string_view text, int base) {
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

void put_le16(std::span<std::uint8_t> b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void put_le32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

class SysfsHub final : public HubHandle {
 public:
  explicit SysfsHub(fs::path dir) : dir_(std::move(dir)) {}

  bool device_io_control(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t& returned) override {
    returned = 0;
    if (buffer.size() < 4) return false;
    const std::uint32_t port = get_le32(buffer, 0);
    const auto child = child_name(dir_.filename().string(), port);
    if (!child) return false;
    const fs::path dev = dir_ / *child;
    std::error_code ec;
    if (!fs::is_directory(dev, ec)) return false;  // nothing on that port
    if (code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX) return connection_info(dev, port, buffer, returned);
    if (code == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) return descriptor(dev, buffer, returned);
    return false;
  }

 private:
  static bool connection_info(const fs::path& dev, std::uint32_t port, std::span<std::uint8_t> b,
                              std::uint32_t& returned) {
    if (b.size() < CONNECTION_INFORMATION_EX_SIZE) return false;
    std::fill(b.begin(), b.begin() + CONNECTION_INFORMATION_EX_SIZE, 0);
    put_le32(b, 0, port);
    const auto raw = read_file(dev / "descriptors", MAX_DESCRIPTORS_BYTES).value_or("");
    if (raw.size() >= 18) {
      std::memcpy(b.data() + 4, raw.data(), 18);
    } else {
      // No descriptors file: the fields sysfs names on their own.
      b[4] = 18;
      b[5] = 1;
      put_le16(b, 4 + 8, number(attr(dev, "idVendor"), 16).value_or(0));
      put_le16(b, 4 + 10, number(attr(dev, "idProduct"), 16).value_or(0));
      put_le16(b, 4 + 12, number(attr(dev, "bcdDevice"), 16).value_or(0));
    }
    b[22] = static_cast<std::uint8_t>(number(attr(dev, "bConfigurationValue"), 10).value_or(0) & 0xFF);
    b[23] = speed_code(attr(dev, "speed"));
    b[24] = number(attr(dev, "bDeviceClass"), 16).value_or(0) == 0x09 ? 1 : 0;
    put_le16(b, 25, number(attr(dev, "devnum"), 10).value_or(0) & 0xFFFF);
    put_le32(b, 27, 0);  // open pipes
    put_le32(b, 31, 1);  // DeviceConnected
    returned = static_cast<std::uint32_t>(CONNECTION_INFORMATION_EX_SIZE);
    return true;
  }

  static bool descriptor(const fs::path& dev, std::span<std::uint8_t> b, std::uint32_t& returned) {
    if (b.size() < DESCRIPTOR_REQUEST_HEADER) return false;
    const unsigned w_value = b[6] | (b[7] << 8);
    const unsigned w_length = b[10] | (b[11] << 8);
    if (w_value != 0x0200) return false;  // only configuration index 0 is served
    const auto raw = read_file(dev / "descriptors", MAX_DESCRIPTORS_BYTES);
    if (!raw) return false;
    const auto cfg = first_configuration(*raw);
    if (!cfg) return false;
    const std::size_t n = std::min({cfg->size(), static_cast<std::size_t>(w_length),
                                    b.size() - DESCRIPTOR_REQUEST_HEADER});
    if (n > 0) std::memcpy(b.data() + DESCRIPTOR_REQUEST_HEADER, cfg->data(), n);
    returned = static_cast<std::uint32_t>(DESCRIPTOR_REQUEST_HEADER + n);
    return true;
  }

  fs::path dir_;
};

class SysfsHubApi final : public UsbHubApi {
 public:
  std::unique_ptr<HubHandle> open(std::string_view path) override {
    std::error_code ec;
    const fs::path dir = fs::canonical(fs::path(std::string(path)), ec);
    if (ec || !fs::is_directory(dir, ec)) return nullptr;
    if (number(attr(dir, "bDeviceClass"), 16).value_or(0) != 0x09) return nullptr;
    if (!child_name(dir.filename().string(), 1)) return nullptr;
    return std::make_unique<SysfsHub>(dir);
  }

  std::optional<std::string> descriptors(std::string_view device_path) override {
    return read_file(fs::path(std::string(device_path)) / "descriptors", MAX_DESCRIPTORS_BYTES);
  }
};

}  // namespace

UsbHubApi& system_usb_hub() {
  static SysfsHubApi api;
  return api;
}

std::uint8_t speed_code(std::string_view s) noexcept {
  if (s == "1.5") return 0;
  if (s == "12") return 1;
  if (s == "480") return 2;
  if (s == "5000") return 3;
  if (s == "10000" || s == "20000") return 4;
  return SPEED_UNKNOWN;
}

std::optional<std::string> child_name(std::string_view hub_name, std::uint32_t port) {
  const std::string p = std::to_string(port);
  if (hub_name.size() > 3 && hub_name.substr(0, 3) == "usb") {
    if (!number(hub_name.substr(3), 10)) return std::nullopt;
    return std::string(hub_name.substr(3)) + "-" + p;
  }
  const auto dash = hub_name.find('-');
  if (dash == std::string_view::npos || dash == 0 || hub_name.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(hub_name) + "." + p;
}

std::optional<std::string> first_configuration(std::string_view d) {
  if (d.size() < 18 + 4) return std::nullopt;
  const std::string_view rest = d.substr(18);
  if (static_cast<std::uint8_t>(rest[1]) != 2) return std::nullopt;
  const std::size_t total = static_cast<std::uint8_t>(rest[2]) | (static_cast<std::uint8_t>(rest[3]) << 8);
  return std::string(rest.substr(0, std::min(total, rest.size())));
}

}  // namespace talvenor::platform::usb_hub
