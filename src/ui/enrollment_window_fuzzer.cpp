// The enrollment window's decisions on hostile input, without Tk. The first
// byte picks a road:
// (a) the rest, split at NUL bytes, as the window state's texts and words
//     through the render model and the diagnostics lines;
// (b) the rest as an address through the browser check;
// (c) the rest as a link through the QR picture's module grid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/enrollment_dialogs.h"
#include "ui/enrollment_render.h"

namespace ew = talvenor::ui::enrollment_window;
namespace er = talvenor::ui::enrollment_render;

namespace {

std::vector<std::string> split(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= data.size(); ++i)
    if (i == data.size() || data[i] == '\0') {
      out.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

void holder_road(const std::string& data) {
  std::vector<std::string> f = split(data);
  f.resize(14);
  static const char* statuses[] = {"ready", "expired", "no_code", "never_ran", "rotation_pending", "enrolled"};
  static const char* links[] = {"up", "busy", "not_running"};
  const unsigned flags = f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]);
  ew::Holder h;
  h.view.status = f[1].size() == 1 ? statuses[static_cast<unsigned char>(f[1][0]) % 6] : f[1];
  h.view.headline = f[2];
  h.view.detail = f[3];
  h.view.raw = f[4];
  h.view.pretty = f[5];
  h.view.url = f[6];
  h.view.fingerprint = f[7];
  h.base_url = f[8];
  h.setting.url = f[9];
  h.setting.source = f[10];
  if (flags & 1) h.probe = talvenor::ui::Probe{f[11], f[12], (flags & 2) != 0};
  if (flags & 4) h.durer_link = f[13].size() == 1 ? links[static_cast<unsigned char>(f[13][0]) % 3] : f[13];
  h.restarting = static_cast<int>((flags >> 3) & 3);
  if (flags & 32) h.undo = ew::UndoRecord{(flags & 64) ? std::optional<std::string>(f[12]) : std::nullopt, f[11]};
  if (flags & 128) h.durer = talvenor::ui::LinkJson{{"text", f[12]}};
  h.message = f[13];

  const er::RenderModel m = er::render_model(h, f[2]);
  if (m.buttons.size() < 3 || (h.view.status == "ready" && m.buttons.front().action != er::Action::CopyCode)) std::abort();
  if (m.qr != (h.view.status == "ready")) std::abort();
  if ((m.service_bar || m.busy_note) && h.restarting != 0) std::abort();
  if (m.undo_text.has_value() != h.undo.has_value()) std::abort();
  const auto lines = talvenor::ui::enrollment_dialogs::diagnostics_lines(h, f[2], "/keys/enrollment.json");
  if (lines.size() < 15) std::abort();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (i != 8 && lines[i].size() < 16) std::abort();
}

void address_road(const std::string& url) {
  const bool web = ew::is_web_address(url);
  const bool expected = url.size() >= 7 && (url.compare(0, 7, "http://") == 0 || url.compare(0, 7, "HTTP://") == 0 ||
                                            url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
  if (expected && !web) std::abort();
  if (web && (url.size() < 7 || (url[0] != 'h' && url[0] != 'H'))) std::abort();
}

void qr_road(const std::string& link) {
  if (link.find('\0') != std::string::npos) return;
  try {
    const er::QrPicture p = er::qr_picture(link);
    if (p.version < 1 || p.version > 40 || p.side != (4 * p.version + 21) * er::QR_MODULE_PIXELS) std::abort();
    if (p.dark.size() != static_cast<std::size_t>(p.modules()) * static_cast<std::size_t>(p.modules())) std::abort();
    if (er::qr_rgb_row(p, p.side - 1).size() != static_cast<std::size_t>(p.side) * 3) std::abort();
  } catch (const std::runtime_error&) {
    if (link.size() <= 2331) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      holder_road(rest);
      break;
    case 1:
      address_road(rest);
      break;
    default:
      qr_road(rest);
  }
  return 0;
}
