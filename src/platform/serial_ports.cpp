#include "platform/serial_ports.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace talvenor::platform {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string read_small(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line.size() > 16 ? std::string() : line;
}

class SysfsSerialPorts final : public SerialPorts {
 public:
  explicit SysfsSerialPorts(fs::path root) : root_(std::move(root)) {}

  std::vector<SerialPort> query(std::string_view vid, std::string_view pid) const override {
    const std::string want_vid = lower(vid), want_pid = lower(pid);
    fs::path cls = root_ / "class" / "tty";
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(cls, ec);
    if (ec) throw SerialPortsError("cannot list " + cls.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw SerialPortsError("cannot list " + cls.string() + ": " + ec.message());
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<SerialPort> out;
    for (const auto& name : names) {
      fs::path dev = cls / name / "device";
      std::error_code e2;
      if (!fs::exists(dev, e2)) continue;  // a virtual tty
      fs::path real = fs::canonical(dev, e2);
      if (e2) continue;
      // The USB device is the nearest ancestor with idVendor and idProduct.
      for (fs::path p = real; p.has_relative_path() && p != root_; p = p.parent_path()) {
        if (fs::exists(p / "idVendor", e2) && fs::exists(p / "idProduct", e2)) {
          if (lower(read_small(p / "idVendor")) == want_vid && lower(read_small(p / "idProduct")) == want_pid)
            out.push_back({"/dev/" + name});
          break;
        }
      }
    }
    return out;
  }

 private:
  fs::path root_;
};

}  // namespace

std::shared_ptr<SerialPorts> sysfs_serial_ports(fs::path sys_root) {
  return std::make_shared<SysfsSerialPorts>(std::move(sys_root));
}

}  // namespace talvenor::platform
