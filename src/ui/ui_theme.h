// The settings window's theme: palette, tones, font and style names, scaling and fitting.
#pragma once

#include "platform/desktop_metrics.h"
#include "ui/tk.h"
#include "ui/widget.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::ui::ui_theme {

// Palette.
inline constexpr std::string_view BRAND_RED = "#FF3312";
inline constexpr std::string_view PRIMARY = "#D92B16";
inline constexpr std::string_view PRIMARY_HOVER = "#C42513";
inline constexpr std::string_view PRIMARY_PRESSED = "#A81F10";
inline constexpr std::string_view INK = "#141414";
inline constexpr std::string_view TEXT = "#1A1A1A";
inline constexpr std::string_view TEXT_2 = "#555555";
inline constexpr std::string_view MUTED = "#666666";
inline constexpr std::string_view DISABLED_TEXT = "#9A9A9A";
inline constexpr std::string_view SURFACE = "#FFFFFF";
inline constexpr std::string_view SURFACE_ALT = "#F3F3F3";
inline constexpr std::string_view GREY = "#EAEAEA";
inline constexpr std::string_view LINE = "#E2E2E2";
inline constexpr std::string_view LINE_STRONG = "#C4C4C4";
inline constexpr std::string_view FIELD_BORDER = "#8F8F8F";
inline constexpr std::string_view FIELD_HOVER = "#5E5E5E";
inline constexpr std::string_view CONTROL_BORDER = "#8A8A8A";
inline constexpr std::string_view SELECTION = "#FDE7E3";
inline constexpr std::string_view SELECTION_IDLE = "#EDEDED";
inline constexpr std::string_view SIDEBAR_BG = "#141414";
inline constexpr std::string_view SIDEBAR_HOVER = "#1F1F1F";
inline constexpr std::string_view SIDEBAR_SELECTED = "#2A2A2A";
inline constexpr std::string_view SIDEBAR_TEXT = "#BDBDBD";
inline constexpr std::string_view SIDEBAR_DIM = "#9A9A9A";

// Tones: foreground and light background.
inline constexpr std::string_view OK = "#1E6B30";
inline constexpr std::string_view OK_BG = "#E3F2E6";
inline constexpr std::string_view DANGER = "#a40000";
inline constexpr std::string_view DANGER_BG = "#FCE8E6";
inline constexpr std::string_view WARN = "#8A4B00";
inline constexpr std::string_view WARN_BG = "#FFF1D6";
inline constexpr std::string_view INFO = "#1F4E79";
inline constexpr std::string_view INFO_BG = "#E6EEF7";
inline constexpr std::string_view NEUTRAL = "#555555";
inline constexpr std::string_view NEUTRAL_BG = "#EEEEEE";

// Named fonts.
inline constexpr std::string_view FONT_BODY = "TkDefaultFont";
inline constexpr std::string_view FONT_TEXT = "TalvenorText";
inline constexpr std::string_view FONT_SMALL = "TalvenorSmall";
inline constexpr std::string_view FONT_STRONG = "TalvenorStrong";
inline constexpr std::string_view FONT_CHIP = "TalvenorChip";
inline constexpr std::string_view FONT_H1 = "TalvenorTitle";
inline constexpr std::string_view FONT_H2 = "TalvenorHeading";
inline constexpr std::string_view FONT_H3 = "TalvenorSubheading";
inline constexpr std::string_view FONT_NAV = "TalvenorNav";
inline constexpr std::string_view FONT_NAV_SELECTED = "TalvenorNavSelected";
inline constexpr std::string_view FONT_MONO = "TalvenorMono";
inline constexpr std::string_view FONT_MONO_SMALL = "TalvenorMonoSmall";

// Widget style names.
inline constexpr std::string_view PRIMARY_BUTTON = "Primary.TButton";
inline constexpr std::string_view STRONG_BUTTON = "Strong.TButton";
inline constexpr std::string_view SMALL_BUTTON = "Small.TButton";
inline constexpr std::string_view NAV_BUTTON = "Nav.TButton";
inline constexpr std::string_view NOTEBOOK = "Sidebar.TNotebook";
inline constexpr std::string_view TITLE = "Title.TLabel";
inline constexpr std::string_view CARD = "Card.TFrame";
inline constexpr std::string_view SIDEBAR = "Sidebar.TFrame";
inline constexpr std::string_view SIDEBAR_LABEL = "Sidebar.TLabel";
inline constexpr std::string_view SIDEBAR_CAPTION = "SidebarCaption.TLabel";
inline constexpr std::string_view ROW_TITLE = "RowTitle.TLabel";
inline constexpr std::string_view ROW_DETAIL = "RowDetail.TLabel";

// Sidebar width in design pixels.
inline constexpr int SIDEBAR_WIDTH = 210;

struct ChipStyle {
  std::string_view status;
  std::string_view style;
};

// Status key to chip label style, in table order.
inline constexpr std::array<ChipStyle, 6> CHIP_STYLES = {{
    {"ok", "Ok.Chip.TLabel"},
    {"bad", "Bad.Chip.TLabel"},
    {"warn", "Warn.Chip.TLabel"},
    {"info", "Info.Chip.TLabel"},
    {"unknown", "Unknown.Chip.TLabel"},
    {"changed", "Changed.Chip.TLabel"},
}};

namespace detail {

struct ChipColours {
  std::string_view status;
  std::string_view foreground;
  std::string_view background;
};

// The chip styles' colours; read only by the theme application.
inline constexpr std::array<ChipColours, 6> CHIP_COLOURS = {{
    {"ok", OK, OK_BG},
    {"bad", DANGER, DANGER_BG},
    {"warn", WARN, WARN_BG},
    {"info", INFO, INFO_BG},
    {"unknown", NEUTRAL, NEUTRAL_BG},
    {"changed", PRIMARY_PRESSED, SELECTION},
}};

struct BannerTone {
  std::string_view tone;
  std::string_view background;
  std::string_view accent;
};

// Banner tone to (background, accent bar); read only by the theme application.
inline constexpr std::array<BannerTone, 3> BANNER_TONES = {{
    {"danger", DANGER_BG, DANGER},
    {"warn", SURFACE_ALT, WARN},
    {"neutral", SURFACE_ALT, "#BDBDBD"},
}};

}  // namespace detail

// The chip label style of a status; "Unknown.Chip.TLabel" for a status not in the table.
std::string_view chip_style(std::string_view status);

// Restyles a banner frame and its direct themed labels for the strongest tone among its
// direct children's foregrounds (danger over warn over neutral).
void tone_banner(Widget& frame);

// Screen pixels per inch over 96, never below 1.0; 1.0 when the screen cannot be read.
double scale_of(Widget& root);

// Design pixels to device pixels, rounded half to even.
int px(Widget& root, double n);

// Half-to-even rounding shared by every pixel conversion of the theme.
int round_half_even(double v);

// The style builders' pixels: n design pixels at scale s, rounded half to even, at least 1.
int builder_px(double s, double n);

struct WorkAreaRecord {
  int x = 0;
  int y = 0;
  int area_w = 0;
  int area_h = 0;
  int chrome = 0;
};

// The primary work area and the frame height, or none when it cannot be read.
std::optional<WorkAreaRecord> _work_area(Widget& root, platform::DesktopMetrics& metrics);

// Sets the window's minimum size (design pixels) within the work area and, when the content
// does not fit, shrinks it to the room, centred horizontally at the work area's top.
void fit_window(Widget& root, int min_width, int min_height, platform::DesktopMetrics& metrics);

// The toolkit objects (photo image and font names) the theme made for a root; they live as
// long as its interpreter. Nothing is removed from it.
struct KeepList {
  std::vector<std::string> objects;
};

// The keep list of the root's interpreter, made empty on first use.
KeepList& _keep(tk::Interp& root);

// The logo as a Tk photo image, the stored width nearest `width` times the window scale
// (the larger on a tie); the image is put on the keep list.
std::string logo(tk::Interp& root, int width = 140);

// The stored logo width `logo` picks for a wanted width in device pixels.
int logo_key(double want);

// Themes the root's interpreter once: fonts, base colours, option defaults and the drawn
// style catalogue. A later call on a themed root does nothing; a call that fails leaves the
// root unmarked, so the next one runs in full.
void apply_theme(tk::Interp& root);

}  // namespace talvenor::ui::ui_theme
