// What the enrollment window draws for its state, as a model without Tk:
// the headline, the QR picture and code for a ready view, the fact rows, the
// console line and its check, the agent and undo bars, the message and the
// action buttons; and the QR picture's pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/enrollment_window.h"

namespace talvenor::ui::enrollment_render {

inline constexpr std::string_view GREY = "#555";
inline constexpr std::string_view GREEN = "#1a7f37";
inline constexpr std::string_view RED = "#b42318";
inline constexpr std::string_view AMBER = "#a15c00";

// The Windows faces and what stands for them here.
struct FontFace {
  std::string_view windows;
  std::string_view here;
};
inline constexpr FontFace FONT_FACES[] = {{"Segoe UI", "DejaVu Sans"}, {"Consolas", "DejaVu Sans Mono"}};
std::string_view font_family(std::string_view windows_face);

inline constexpr int QR_QUIET_MODULES = 2;
inline constexpr int QR_MODULE_PIXELS = 10;

// An action button: its caption and what it does.
enum class Action { CopyCode, CopyLink, OpenDashboard, CheckNow, RequestNew, ResetIdentity, Diagnostics };
struct Button {
  std::string caption;
  Action action;
  std::string argument;  // the copied value or the opened address; empty otherwise
  std::string what;      // "Code" or "Link" for a copy
  bool operator==(const Button&) const = default;
};

struct FactRow {
  std::string name;
  std::string value;
  bool operator==(const FactRow&) const = default;
};

struct RenderModel {
  std::string headline;
  bool qr = false;          // the QR picture of `qr_link` and the code `code` under it
  std::string qr_link;
  std::string code;
  std::string detail;
  std::vector<FactRow> facts;
  std::string qdm_line;     // host and source label
  std::string probe_text;
  std::string probe_colour;
  bool service_bar = false;  // SERVICE_NOT_RUNNING with "Start service"
  bool busy_note = false;    // DURER_NOT_ANSWERING
  std::optional<std::string> undo_text;
  bool undo_enabled = false;
  std::optional<std::string> message;
  std::vector<Button> buttons;
};

// The text of the console check's line: "checking..." while none has ended.
std::string _probe_line(const std::optional<Probe>& probe);

RenderModel render_model(const enrollment_window::Holder& holder, const std::string& machine);

// The QR picture of `link`: level M, smallest version, quiet zone of
// QR_QUIET_MODULES, QR_MODULE_PIXELS per module, dark modules black on white.
struct QrPicture {
  int version = 0;
  int side = 0;                // pixels: (4 * version + 21) * QR_MODULE_PIXELS
  std::vector<bool> dark;      // modules, quiet zone included, row by row
  int modules() const { return side / QR_MODULE_PIXELS; }
};
// Throws std::runtime_error when the encoder fails, std::invalid_argument for a NUL.
QrPicture qr_picture(std::string_view link);
// One RGB row (3 bytes a pixel) of the picture.
std::string qr_rgb_row(const QrPicture& picture, int y);

}  // namespace talvenor::ui::enrollment_render
