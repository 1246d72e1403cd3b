// The enrollment window model on hostile input. The first byte picks a road:
// (0) text as a typed console address and as an address to take the host
// of; (1) a probe's status, content type, body, error name and message;
// (2) JSON as the agent's enrollment record; (3) an enrollment state of any
// texts and expiry over a plain key store; (4) registry values of any type
// and bytes as the console address setting. Only the normaliser's refusal
// and the view's time-conversion error may escape.
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ui/durer_asks.h"
#include "ui/enrollment_view.h"
#include "ui/qdm_address.h"

namespace ui = talvenor::ui;

namespace {

std::vector<std::string_view> fields(std::string_view s, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t z = s.find('\0');
    if (z == std::string_view::npos) break;
    out.push_back(s.substr(0, z));
    s.remove_prefix(z + 1);
  }
  out.push_back(s);
  while (out.size() < n) out.emplace_back();
  return out;
}

std::int64_t int64_of(std::string_view s) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < s.size() && i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return static_cast<std::int64_t>(v);
}

const talvenor::cloud::KeyStore& store() {
  static const std::filesystem::path root = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ev-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "run");
    ::setenv("TALVENOR_PIPE_DIR", (dir / "run").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    return dir / "store";
  }();
  static const talvenor::cloud::KeyStore ks(root, /*force_plain_pem=*/true);
  return ks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      try {
        const std::string url = ui::normalize_qdm_url(in);
        // A normalised address is its own normal form.
        if (ui::normalize_qdm_url(url) != url) std::abort();
      } catch (const ui::QdmAddressError&) {
      }
      (void)ui::_host_of(in);
      break;
    }
    case 1: {
      const auto f = fields(in, 5);
      talvenor::core::http::Response r;
      r.status_code = static_cast<int>(int64_of(f[0]) % 1000);
      if (!f[1].empty()) r.headers.add("Content-Type", f[1]);
      r.content = std::string(f[2]);
      (void)ui::classify_qdm_probe(&r);
      const ui::ProbeError e{std::string(f[3]), std::string(f[4])};
      (void)ui::classify_qdm_probe(&r, &e);
      break;
    }
    case 2: {
      const auto doc = talvenor::core::json::try_parse(in);
      if (!doc) break;
      const ui::Probe probe{"tls", "x"};
      (void)ui::describe_check_result(*doc, probe, "h", {.durer_link = "busy", .now = 1e9});
      break;
    }
    case 3: {
      const auto f = fields(in, 7);
      talvenor::cloud::EnrollmentState st;
      st.machine_id = std::string(f[0]);
      if (!f[1].empty()) st.org_id = std::string(f[1]);
      if (!f[2].empty()) st.ticket_id = std::string(f[2]);
      st.enrolled = !f[3].empty() && (f[3][0] & 1);
      if (!f[4].empty()) st.approval_code = std::string(f[4]);
      if (!f[5].empty()) st.approval_code_expires_at = int64_of(f[5]);
      std::optional<ui::Probe> probe;
      if (!f[6].empty()) probe = ui::Probe{std::string(f[6]), std::string(f[6])};
      try {
        (void)ui::build_view(store(), st, "https://qdm.corp", probe, 1'800'000'000);
      } catch (const std::out_of_range&) {
      }
      break;
    }
    default: {
      const auto f = fields(in, 4);
      auto value = [&](std::string_view type, std::string_view bytes) -> std::optional<talvenor::platform::RegistryValue> {
        if (type.empty()) return std::nullopt;
        return talvenor::platform::RegistryValue::raw(static_cast<unsigned char>(type[0]) % 12, bytes);
      };
      const auto policy = value(f[0], f[1]);
      const auto local = value(f[2], f[3]);
      const ui::QdmSetting s = ui::read_qdm_setting([&](std::string_view key, std::string_view) {
        return key == ui::POLICY_KEY ? policy : local;
      });
      (void)s.host();
      (void)s.source_label();
      break;
    }
  }
  return 0;
}
