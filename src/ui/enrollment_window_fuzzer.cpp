// The enrollment window's decisions on hostile input, without Tk. The first
// byte picks a road:
// (a) the rest, split at NUL bytes, as the window state's texts and words
//     through the render model and the diagnostics lines;
// (b) the rest as an address through the browser check;
// (c) the rest as a link through the QR picture's module grid;
// (d) the rest as a sequence of address dialog events with scripted outcomes,
//     whose buttons must keep the dialog's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/enrollment_dialogs.h"
#include "ui/enrollment_render.h"

namespace ew = talvenor::ui::enrollment_window;
namespace er = talvenor::ui::enrollment_render;

namespace {

// The loop runs one step past the last byte, so the piece after the last NUL is kept even when it
// is empty: "a", NUL, "b" gives two pieces, and empty input gives one empty piece.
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
  // Missing pieces become empty texts and extra ones are dropped, so f[0] to f[13] can be read
  // below without a length check.
  f.resize(14);
  static const char* statuses[] = {"ready", "expired", "no_code", "never_ran", "rotation_pending", "enrolled"};
  static const char* links[] = {"up", "busy", "not_running"};
  // One byte switches the optional parts on: 1 the probe, 2 its flag, 4 the link state, 8 and 16 a
  // restart count from 0 to 3, 32 the undo record, 64 that record's optional first text, 128 the
  // link document.
  const unsigned flags = f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]);
  ew::Holder h;
  // A single byte picks a known status by its remainder, as 'e' (101) gives 101 % 6 = 5,
  // "enrolled". Any other length goes in as it is, so unknown statuses reach the model too.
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
  // While a restart is counted, neither the service bar nor the busy note may show.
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
  if (link.empty() || link.find('\0') != std::string::npos) return;  // the encoder takes no empty text
  try {
    const er::QrPicture p = er::qr_picture(link);
    // By the QR standard a version 1 code is 21 modules wide; the picture must have 4 * 1 + 21 =
    // 25, which is 4 more.
    if (p.version < 1 || p.version > 40 || p.side != (4 * p.version + 21) * er::QR_MODULE_PIXELS) std::abort();
    if (p.dark.size() != static_cast<std::size_t>(p.modules()) * static_cast<std::size_t>(p.modules())) std::abort();
    if (er::qr_rgb_row(p, p.side - 1).size() != static_cast<std::size_t>(p.side) * 3) std::abort();
  } catch (const std::runtime_error&) {
    // The encoder may refuse a link only above 2331 bytes.
    if (link.size() <= 2331) std::abort();
  }
}

// Bytes 0 and 1 fix the source and the status. From byte 2 on, one stream feeds both the events
// and the outcomes of the jobs, so the same input replays the same run.
void dialog_road(const std::string& data) {
  namespace ed = talvenor::ui::enrollment_dialogs;
  using talvenor::ui::ChangeOutcome;
  using talvenor::ui::Validation;
  ew::Holder h;
  h.setting.url = "https://old.corp/api/";
  h.setting.source = data.empty() ? "local" : (data[0] & 1 ? "policy" : "local");
  h.view.status = data.size() > 1 && (data[1] & 1) ? "enrolled" : "ready";
  ew::Inbox inbox;
  // Takes the place of worker threads: work waits here until an event runs the oldest job, so an
  // edit, a close or an undo can fall between a press and its result.
  std::deque<std::pair<std::function<std::any()>, ew::Inbox::Callback>> jobs;
  std::size_t at = 2;
  // Past the end it gives 0, so a late check or save does not throw and has both its flags false.
  const auto next = [&] { return at < data.size() ? static_cast<unsigned char>(data[at++]) : 0u; };
  ed::AddressDialogEffects fx;
  fx.bg = [&](std::function<std::any()> work, ew::Inbox::Callback done) { jobs.emplace_back(std::move(work), std::move(done)); };
  fx.on_ui = [&](std::function<void()> fn) { inbox.push([fn](const ew::WorkResult&) { fn(); }, {}); };
  fx.validate = [&](const std::string&, const talvenor::ui::QdmSetting&, bool) {
    const unsigned b = next();
    if (b & 1) throw std::runtime_error("probe failed");
    return Validation{"https://new.corp/api/", "m", (b & 2) != 0, (b & 4) != 0, std::nullopt};
  };
  fx.save = [&](const std::string&, const talvenor::ui::QdmSetting&, const talvenor::ui::Progress& progress) {
    const unsigned b = next();
    // Reported before the possible throw, so a failing save has sent progress too.
    progress("restarting");
    if (b & 1) throw std::runtime_error("save failed");
    return ChangeOutcome{(b & 2) != 0, "saved", (b & 4) != 0, std::nullopt, std::nullopt};
  };
  fx.render = [] {};
  fx.after_qdm_change = [] {};
  fx.undo_change = [&](ew::WindowActions::Report report, ew::WindowActions::OnDone on_done) {
    // A refused undo returns without calling on_done.
    if (!h.undo || h.restarting != 0) return;
    report("undoing");
    const bool ok = next() & 1;
    if (ok) h.undo.reset();
    on_done(ChangeOutcome{ok, "undone", false, std::nullopt, std::nullopt});
  };
  fx.dialogs = nullptr;  // an enrolled machine's question is not asked here: its saves are skipped
  auto d = std::make_shared<ed::AddressDialog>(h, fx);
  d->open();
  int own_restarts = 0;
  while (at < data.size() && !d->closed()) {
    const unsigned e = next();
    const ed::ButtonState now = d->state();  // only usable buttons are pressed
    switch (e % 7) {
      case 0:
        if (now.check) d->_validate("new.corp");
        break;
      case 1: d->_edited(); break;
      case 2:
      case 3:
        if (!d->enrolled() && (e % 7 == 2 ? now.save : now.anyway)) {
          // Adds up the changes of the restart count made by the dialog's own saves, here and in
          // the results drained below.
          const int before = h.restarting;
          d->_save(e % 7 == 3);
          own_restarts += h.restarting - before;
        }
        break;
      case 4:
        if (now.undo) d->_undo();
        break;
      case 5: d->_dialog_close(); break;
      default:
        if (!jobs.empty()) {
          auto [work, done] = std::move(jobs.front());
          jobs.pop_front();
          ew::WorkResult r;
          try {
            r.value = work();
          } catch (const std::exception&) {
            r.error = std::current_exception();
          }
          // Messages the work queued while it ran are already in the inbox, so they are delivered
          // before its result.
          if (done) inbox.push(std::move(done), std::move(r));
          const int before = h.restarting;
          inbox.drain();
          own_restarts += h.restarting - before;
        }
    }
    const ed::ButtonState& st = d->state();
    if (st.anyway && st.undo) std::abort();
    if (st.save && !d->validation()) std::abort();
    // Close may be disabled only while a restart of the dialog's own is still counted.
    if (!st.close && own_restarts <= 0) std::abort();
    if (h.restarting < 0 || own_restarts < 0) std::abort();
    if (h.setting.policy_locked() && st.check) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      holder_road(rest);
      break;
    case 1:
      address_road(rest);
      break;
    case 2:
      qr_road(rest);
      break;
    default:
      dialog_road(rest);
  }
  return 0;
}
