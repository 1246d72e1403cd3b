/*
 * Serves the logo as a Tk photo image, choosing among stored widths and not resampling. The
 * requested width is multiplied by the window's scale, the nearest stored picture is loaded, and
 * the image name goes on a keep list attached to the interpreter.
 */
#include "ui/tk_widget.h"
#include "ui/ui_theme.h"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace talvenor::ui::ui_theme {
namespace {

#include "ui/ui_theme_logo_data.inc"

constexpr std::array<std::pair<int, std::string_view>, 3> LOGO_PNG = {{
    {140, LOGO_PNG_140},
    {210, LOGO_PNG_210},
    {280, LOGO_PNG_280},
}};

constexpr const char* KEEP_SLOT = "_talvenor_theme_keep";

}  // namespace

KeepList& _keep(tk::Interp& root) {
  // The cast is unchecked, so nothing but a KeepList may be stored under this slot name.
  auto held = std::static_pointer_cast<KeepList>(root.slot(KEEP_SLOT));
  if (!held) {
    held = std::make_shared<KeepList>();
    root.set_slot(KEEP_SLOT, held);
  }
  return *held;  // the slot holds it until the interpreter goes
}

namespace {

// The entry with the smallest (|key - want|, -key).
const std::pair<int, std::string_view>& nearest(double want) {
  const auto* best = &LOGO_PNG[0];
  for (const auto& entry : LOGO_PNG) {
    const double d = std::fabs(entry.first - want);
    const double best_d = std::fabs(best->first - want);
    // On a tie the larger picture wins: 175 is 35 away from both 140 and 210, and 210 is taken.
    if (d < best_d || (d == best_d && entry.first > best->first)) best = &entry;
  }
  return *best;
}

}  // namespace

int logo_key(double want) { return nearest(want).first; }

std::string logo(tk::Interp& root, int width) {
  tk::TkWidget top(root, ".");
  // A width of 140 at scale 1.25 asks for 175 pixels.
  const auto& entry = nearest(width * scale_of(top));
  // No image name is given, so Tk makes up a new one on each call.
  std::string image =
      root.call({"image", "create", "photo", "-format", "png", "-data", entry.second});
  _keep(root).objects.push_back(image);
  return image;
}

}  // namespace talvenor::ui::ui_theme
