/*
 * Turns the window state into a plain model of what to show, and a link into a QR picture that can
 * be read out as pixel rows. render_model only reads the Holder, and most of its choices hang on
 * whether the status is "ready". qr_picture keeps one flag per module, and qr_rgb_row enlarges
 * them one pixel row at a time.
 */
#include "ui/enrollment_render.h"

#include <utility>

#include "ui/qr_symbol.h"

namespace talvenor::ui::enrollment_render {

// A face without an entry is returned unchanged, as a view of the caller's own text.
std::string_view font_family(std::string_view windows_face) {
  for (const auto& f : FONT_FACES)
    if (f.windows == windows_face) return f.here;
  return windows_face;
}

std::string _probe_line(const std::optional<Probe>& probe) { return probe ? probe->message : "checking..."; }

RenderModel render_model(const enrollment_window::Holder& holder, const std::string& machine) {
  const View& view = holder.view;
  const bool ready = view.status == "ready";
  RenderModel m;
  m.headline = view.headline;
  if (ready) {
    m.qr = true;
    m.qr_link = view.url;
    m.code = view.pretty;
  }
  m.detail = view.detail;
  if (ready)
    m.facts = {{"Machine", machine}, {"Fingerprint", view.fingerprint}, {"Code expires", view.expires_str}};
  else if (!view.fingerprint.empty())
    m.facts = {{"Machine", machine}, {"Fingerprint", view.fingerprint}};
  m.qdm_line = holder.setting.host() + " (" + holder.setting.source_label() + ")";
  m.probe_text = _probe_line(holder.probe);
  // Green needs both a good answer and enrollment ready, so a console that answers without
  // enrollment configured shows red.
  m.probe_colour = std::string(!holder.probe                                         ? GREY
                               : holder.probe->ok() && holder.probe->enrollment_ready ? GREEN
                                                                                      : RED);
  // During a restart both flags keep their defaults, as the agent being down is then expected.
  if (holder.restarting == 0) {
    m.service_bar = holder.durer_link == "not_running";
    m.busy_note = holder.durer_link == "busy";
  }
  if (holder.undo) {
    // A missing or empty previous address means the default one.
    const std::string previous = holder.undo->previous.value_or("");
    m.undo_text = "The new QDM address is not working. Undo puts back " +
                  (previous.empty() ? std::string(DEFAULT_CLOUD_SYNC_URL) : previous) + ".";
    m.undo_enabled = holder.restarting == 0;
  }
  if (!holder.message.empty()) m.message = holder.message;

  if (ready) {
    // The button copies view.raw, while the window shows view.pretty.
    m.buttons.push_back({"Copy code", Action::CopyCode, view.raw, "Code"});
    m.buttons.push_back({"Copy link", Action::CopyLink, view.url, "Link"});
    m.buttons.push_back({"Open dashboard", Action::OpenDashboard, view.url, ""});
  } else {
    m.buttons.push_back({"Open dashboard", Action::OpenDashboard, holder.base_url, ""});
  }
  m.buttons.push_back({"Check now", Action::CheckNow, "", ""});
  if (view.actionable()) m.buttons.push_back({"Get a new code", Action::RequestNew, "", ""});
  if (view.resettable() && view.status != "enrolled")
    m.buttons.push_back({"Reset identity", Action::ResetIdentity, "", ""});
  m.buttons.push_back({"Diagnostics", Action::Diagnostics, "", ""});
  return m;
}

QrPicture qr_picture(std::string_view link) {
  QrModules m = qr_modules(link, QR_QUIET_MODULES);
  QrPicture p;
  p.version = m.version;
  p.side = m.size * QR_MODULE_PIXELS;
  p.dark = std::move(m.dark);
  return p;
}

// The row starts white, three bytes per pixel, and dark modules are painted black; a y outside the
// picture stays white. If a module were 4 pixels wide, y = 9 would read module row 2, and column 2
// would fill bytes 24 to 35.
std::string qr_rgb_row(const QrPicture& picture, int y) {
  const int modules = picture.modules();
  std::string row(static_cast<std::size_t>(picture.side) * 3, '\xff');
  if (y < 0 || y >= picture.side) return row;
  const auto base = static_cast<std::size_t>(y / QR_MODULE_PIXELS) * static_cast<std::size_t>(modules);
  for (int mx = 0; mx < modules; ++mx) {
    if (!picture.dark[base + static_cast<std::size_t>(mx)]) continue;
    row.replace(static_cast<std::size_t>(mx) * QR_MODULE_PIXELS * 3, QR_MODULE_PIXELS * 3, QR_MODULE_PIXELS * 3, '\0');
  }
  return row;
}

}  // namespace talvenor::ui::enrollment_render
