// Tile pictures against golden PNGs under tests/fixtures/tile_art/, read back
// by python3-pil: each state at the three tile sizes LogonUI asks for, and some
// animation steps. The pictures are an avatar painted as the tile paints it,
// with the state drawn over it.
//
// To renew the goldens after a deliberate change of the drawing: run this test
// with TALVENOR_TILE_ART_OUT=<folder>, look at the pictures, then
//   tests/fixtures/tile_art_golden.py update <folder> tests/fixtures/tile_art
#include "provider/tile_art.h"

#include "core/process.h"
#include "platform/com.h"
#include "tests/fixtures/png_writer.h"
#include "tests/fixtures/scratch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace talvenor::provider {
namespace {

namespace fs = std::filesystem;
using S = TileArtState;

constexpr std::uint32_t kSeed = 0x5EED1234u;

// HSV (hue in degrees) to RGB, each channel (x + m) * 255 + 0.5 truncated.
TileArtRgb Hsv(float h, float s, float v) {
  const float c = v * s;
  const float hp = h / 60.0f;
  const float x = c * (1.0f - std::fabs(std::fmod(hp, 2.0f) - 1.0f));
  float r = 0, g = 0, b = 0;
  if (hp < 1) r = c, g = x;
  else if (hp < 2) r = x, g = c;
  else if (hp < 3) g = c, b = x;
  else if (hp < 4) g = x, b = c;
  else if (hp < 5) r = x, b = c;
  else r = c, b = x;
  const float m = v - c;
  auto ch = [m](float k) { return static_cast<std::uint8_t>((k + m) * 255.0f + 0.5f); };
  return {ch(r), ch(g), ch(b)};
}

// The tile's bitmap: a DIB section the avatar is painted into, deleted on scope exit.
struct Bitmap {
  std::uint32_t* bits = nullptr;  // before handle: the constructor fills it
  platform::HBITMAP handle = nullptr;
  explicit Bitmap(std::int32_t size) : handle(platform::CreateDibSection32(size, size, &bits)) {}
  ~Bitmap() { platform::DeleteObject(handle); }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  // Blue, green, red, alpha bytes per pixel, as GDI lays out 0xAARRGGBB.
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(bits); }
};

std::unique_ptr<Bitmap> Avatar(std::int32_t size) {
  auto bmp = std::make_unique<Bitmap>(size);
  if (bmp->bits == nullptr) return nullptr;
  TileArtCells cells{};
  AvatarCells(kSeed, cells);
  const float hue = static_cast<float>(AvatarHue(kSeed));
  const TileArtRgb on = Hsv(hue, 0.62f, 0.80f), off = Hsv(hue, 0.10f, 0.97f);
  for (std::int32_t y = 0; y < size; ++y) {
    for (std::int32_t x = 0; x < size; ++x) {
      const TileArtRgb c = AvatarCellAt(cells, size, x, y) ? on : off;
      bmp->bits[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] =
          0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
    }
  }
  return bmp;
}

struct Picture {
  std::string name;
  std::int32_t size;
  S state;
  std::uint32_t step, mode;
  std::int32_t hold;
};

std::vector<Picture> Pictures() {
  const std::pair<S, const char*> states[] = {
      {S::Connecting, "connecting"}, {S::Releasing, "releasing"},     {S::Ready, "ready"},
      {S::SessionOpen, "session_open"}, {S::UserVerify, "user_verify"}, {S::Verified, "verified"},
      {S::Failed, "failed"},         {S::AssertionRequested, "assertion_requested"}, {S::Busy, "busy"}};
  std::vector<Picture> out;
  for (const auto& [state, name] : states) {
    for (std::int32_t size : {128, 192, 512}) {
      out.push_back({std::string(name) + "_" + std::to_string(size), size, state, 0, 1, 4});
    }
  }
  // Animation: the band growing with the hold level, stripes moving, the PIN
  // being typed, the check mark being drawn, the busy overlay pulsing.
  const Picture steps[] = {
      {"anim_connecting_192_step4", 192, S::Connecting, 4, 2, 4},
      {"anim_releasing_128_step8", 128, S::Releasing, 8, 2, 4},
      {"anim_session_open_512_step5_hold1", 512, S::SessionOpen, 5, 2, 1},
      {"anim_user_verify_192_step0_hold0", 192, S::UserVerify, 0, 2, 0},
      {"anim_user_verify_192_step6_hold2", 192, S::UserVerify, 6, 2, 2},
      {"anim_user_verify_192_step13_hold4", 192, S::UserVerify, 13, 2, 4},
      {"anim_verified_192_step1", 192, S::Verified, 1, 2, 4},
      {"anim_verified_192_step3", 192, S::Verified, 3, 2, 4},
      {"anim_busy_192_step8", 192, S::Busy, 8, 2, 4},
  };
  out.insert(out.end(), std::begin(steps), std::end(steps));
  return out;
}

bool PilAvailable() {
  if (!fs::exists("/usr/bin/python3")) return false;
  core::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  return core::run_process({"/usr/bin/python3", "-c", "import PIL"}, opts).exit_code == 0;
}

TEST(TileArtGolden, EveryStateAndStepMatchesItsGoldenPicture) {
  if (!PilAvailable()) GTEST_SKIP() << "python3-pil is not installed (scripts/setup.sh installs it)";
  testing::TempDir scratch("tile-art");
  const char* keep = std::getenv("TALVENOR_TILE_ART_OUT");
  const fs::path out = keep != nullptr && *keep != '\0' ? fs::path(keep) : scratch.path();
  fs::create_directories(out);

  for (const Picture& p : Pictures()) {
    auto bmp = Avatar(p.size);
    ASSERT_NE(bmp, nullptr);
    ASSERT_TRUE(RenderTileArt(bmp->bytes(), p.size, p.state, p.step, p.mode, p.hold)) << p.name;
    testing::write_png_from_bgra(out / (p.name + ".png"), bmp->bytes(), p.size, p.size);
  }
  // The plain avatar: the picture every drawn state starts from.
  auto plain = Avatar(192);
  ASSERT_NE(plain, nullptr);
  testing::write_png_from_bgra(out / "avatar_192.png", plain->bytes(), 192, 192);

  core::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(120);
  const fs::path script = fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/tile_art_golden.py";
  const fs::path golden = fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/tile_art";
  const core::ProcessResult r =
      core::run_process({"/usr/bin/python3", script.string(), "compare", out.string(), golden.string()}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("ok " + std::to_string(Pictures().size() + 1)), std::string::npos) << r.output;
}

}  // namespace
}  // namespace talvenor::provider
