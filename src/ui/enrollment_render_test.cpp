/*
 * Checks render_model, font_family and qr_picture without opening a window. The model tests build
 * a View by hand, wrap it in a Holder, change one or two holder fields and compare the RenderModel
 * that comes out. The picture test goes one step further: it writes the pixel rows to an image
 * file and has zbarimg decode them back to the link. That last step is skipped where the program
 * is not installed.
 */
#include "ui/enrollment_render.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::ui::enrollment_render {
namespace {

using enrollment_window::Holder;

// Every field but the status and fingerprint is the same whatever the status, so a difference
// between two models comes from the status rule and not from missing data. The code and link are
// filled even for views that must not show them.
View view_of(const std::string& status, const std::string& fingerprint = "") {
  View v;
  v.status = status;
  v.headline = "H " + status;
  v.detail = "D";
  v.raw = "ABCDEFGH";
  v.pretty = "ABCD-EFGH";
  v.url = "https://qdm.corp/enroll#ABCDEFGH";
  v.fingerprint = fingerprint;
  v.expires_str = "2030-01-01 10:00";
  return v;
}

// base_url has no "/api/" while setting.url has it: the first feeds the dashboard button, the
// second the console line.
Holder holder_of(const View& v) {
  Holder h;
  h.view = v;
  h.base_url = "https://qdm.corp";
  h.setting.url = "https://qdm.corp/api/";
  h.setting.source = "local";
  return h;
}

// Keeps the order of the buttons, so comparing the result also checks their order on screen.
std::vector<std::string> captions(const RenderModel& m) {
  std::vector<std::string> out;
  for (const auto& b : m.buttons) out.push_back(b.caption);
  return out;
}

// A ready view lists its fingerprint row even when the fingerprint is empty; the expired and
// never_ran cases with an empty one expect no fact rows at all.
TEST(EnrollmentRenderModel, ButtonsAndFactsByStatus) {
  using V = std::vector<std::string>;
  const V ready{"Copy code", "Copy link", "Open dashboard", "Check now", "Reset identity", "Diagnostics"};
  const V actionable{"Open dashboard", "Check now", "Get a new code", "Reset identity", "Diagnostics"};
  const V quiet{"Open dashboard", "Check now", "Diagnostics"};
  struct Case {
    const char* status;
    std::string fingerprint;
    V buttons;
    V facts;
  } cases[] = {
      {"ready", "", ready, {"Machine", "Fingerprint", "Code expires"}},
      {"expired", "", actionable, {}},
      {"no_code", "ab:cd", actionable, {"Machine", "Fingerprint"}},
      {"never_ran", "", actionable, {}},
      {"rotation_pending", "ab:cd", quiet, {"Machine", "Fingerprint"}},
      {"enrolled", "", quiet, {}},
  };
  for (const auto& c : cases) {
    const RenderModel m = render_model(holder_of(view_of(c.status, c.fingerprint)), "pc1");
    EXPECT_EQ(captions(m), c.buttons) << c.status;
    V facts;
    for (const auto& f : m.facts) facts.push_back(f.name);
    EXPECT_EQ(facts, c.facts) << c.status;
    EXPECT_EQ(m.qr, std::string(c.status) == "ready") << c.status;
    const Button& open = *std::find_if(m.buttons.begin(), m.buttons.end(),
                                       [](const Button& b) { return b.action == Action::OpenDashboard; });
    // A ready view opens the link with the code in it. The others open the plain base address,
    // although view_of gave them a link too.
    EXPECT_EQ(open.argument, std::string(c.status) == "ready" ? "https://qdm.corp/enroll#ABCDEFGH" : "https://qdm.corp")
        << c.status;
  }
  const RenderModel m = render_model(holder_of(view_of("ready", "ab:cd")), "pc1");
  // The copied code is the raw one without the dash, while the code drawn under the picture is
  // "ABCD-EFGH".
  EXPECT_EQ(m.buttons[0], (Button{"Copy code", Action::CopyCode, "ABCDEFGH", "Code"}));
  EXPECT_EQ(m.buttons[1], (Button{"Copy link", Action::CopyLink, "https://qdm.corp/enroll#ABCDEFGH", "Link"}));
  EXPECT_EQ(m.facts, (std::vector<FactRow>{{"Machine", "pc1"}, {"Fingerprint", "ab:cd"}, {"Code expires", "2030-01-01 10:00"}}));
  EXPECT_EQ(m.code, "ABCD-EFGH");
  EXPECT_EQ(m.qdm_line, "qdm.corp (set on this PC)");
}

// The two "ok" probes differ in their last field and expect different colours, so green needs more
// than the kind "ok".
TEST(EnrollmentRenderModel, ProbeAgentUndoAndMessage) {
  struct Case {
    std::optional<Probe> probe;
    const char* text;
    std::string_view colour;
  } probes[] = {
      {std::nullopt, "checking...", GREY},
      {Probe{"ok", "ready for enrollment", true}, "ready for enrollment", GREEN},
      {Probe{"ok", "not taking enrollments", false}, "not taking enrollments", RED},
      {Probe{"tls", "bad certificate", false}, "bad certificate", RED},
  };
  for (const auto& c : probes) {
    Holder h = holder_of(view_of("expired"));
    h.probe = c.probe;
    const RenderModel m = render_model(h, "pc1");
    EXPECT_EQ(m.probe_text, c.text);
    EXPECT_EQ(m.probe_colour, c.colour) << c.text;
  }

  // Any restart in progress hides both bars: "not_running" shows the service bar at restarting 0
  // and nothing at 1.
  struct Bars {
    std::optional<std::string> link;
    int restarting;
    bool service_bar, busy_note;
  } bars[] = {{std::nullopt, 0, false, false}, {"up", 0, false, false},          {"not_running", 0, true, false},
              {"busy", 0, false, true},        {"not_running", 1, false, false}, {"busy", 2, false, false}};
  for (const auto& b : bars) {
    Holder h = holder_of(view_of("ready"));
    h.durer_link = b.link;
    h.restarting = b.restarting;
    const RenderModel m = render_model(h, "pc1");
    EXPECT_EQ(m.service_bar, b.service_bar) << b.link.value_or("none") << b.restarting;
    EXPECT_EQ(m.busy_note, b.busy_note) << b.link.value_or("none") << b.restarting;
  }

  Holder h = holder_of(view_of("ready"));
  EXPECT_FALSE(render_model(h, "pc1").undo_text);
  EXPECT_FALSE(render_model(h, "pc1").message);
  // With no previous address recorded, the undo text names DEFAULT_CLOUD_SYNC_URL. A running
  // restart leaves the text in place and only disables the button.
  h.undo = enrollment_window::UndoRecord{std::nullopt, "m"};
  h.restarting = 1;
  h.message = "Saved.";
  RenderModel m = render_model(h, "pc1");
  EXPECT_EQ(m.undo_text, "The new QDM address is not working. Undo puts back " + std::string(DEFAULT_CLOUD_SYNC_URL) + ".");
  EXPECT_FALSE(m.undo_enabled);
  EXPECT_EQ(m.message, "Saved.");
  h.undo->previous = "https://old.corp/api/";
  h.restarting = 0;
  m = render_model(h, "pc1");
  EXPECT_EQ(m.undo_text, "The new QDM address is not working. Undo puts back https://old.corp/api/.");
  EXPECT_TRUE(m.undo_enabled);
}

TEST(EnrollmentRenderModel, FontTable) {
  EXPECT_EQ(font_family("Segoe UI"), "DejaVu Sans");
  EXPECT_EQ(font_family("Consolas"), "DejaVu Sans Mono");
  // A face outside the table comes back unchanged.
  EXPECT_EQ(font_family("Courier"), "Courier");
}

TEST(EnrollmentQrPicture, SideFollowsTheVersionAndZbarReadsIt) {
  const std::string link = "https://qdm.corp/enroll#K7QF2MZXABCD";
  const QrPicture p = qr_picture(link);
  // A QR code has 4 * version + 17 modules a side, and the quiet zone adds 2 on each edge. Version
  // 3 gives 33 modules, so 330 pixels.
  EXPECT_EQ(p.side, (4 * p.version + 21) * QR_MODULE_PIXELS);
  // The quiet zone is white, the finder's corner black.
  EXPECT_EQ(qr_rgb_row(p, 0), std::string(static_cast<std::size_t>(p.side) * 3, '\xff'));
  // Row 20 is the first below the quiet zone. Its first 20 pixels (60 bytes) are still white, and
  // the next pixel is the finder's black corner.
  const std::string row = qr_rgb_row(p, QR_QUIET_MODULES * QR_MODULE_PIXELS);
  EXPECT_EQ(row.substr(0, QR_QUIET_MODULES * QR_MODULE_PIXELS * 3), std::string(QR_QUIET_MODULES * QR_MODULE_PIXELS * 3, '\xff'));
  EXPECT_EQ(row.substr(QR_QUIET_MODULES * QR_MODULE_PIXELS * 3, 3), std::string(3, '\0'));
  // 3000 bytes are more than the largest QR version holds at level M, so the encoder has to fail.
  EXPECT_THROW(qr_picture(std::string(3000, 'x')), std::runtime_error);

  if (!std::filesystem::exists("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg missing";
  testing::TempDir dir("enrollment-qr-picture");
  const auto ppm = dir.path() / "qr.ppm";
  {
    // The inner block closes the stream, so the whole file is on disk before zbarimg reads it.
    std::ofstream out(ppm, std::ios::binary);
    // Binary PPM: a text header with width, height and the highest channel value, then the RGB
    // rows back to back with no padding.
    out << "P6\n" << p.side << " " << p.side << "\n255\n";
    for (int y = 0; y < p.side; ++y) out << qr_rgb_row(p, y);
  }
  EXPECT_EQ(testing::shell_output("zbarimg --quiet --raw " + testing::shell_quote(ppm.string()) + " 2>/dev/null"),
            link + "\n");
}

}  // namespace
}  // namespace talvenor::ui::enrollment_render
