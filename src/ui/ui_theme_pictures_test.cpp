// The theme's pictures read by other decoders: pngcheck, Python's zlib and Tk's photo image.
#include "ui/ui_theme.h"
#include "ui/ui_theme_draw.h"

#include "core/bytes.h"
#include "tests/fixtures/xvfb_display.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace talvenor::ui::ui_theme {
namespace {

using talvenor::testing::XvfbDisplay;

// Runs a shell command and returns what it writes to standard output; callers add 2>&1 to see
// errors as well. If the shell cannot be started, status is left alone, so callers preset it to
// -1. Otherwise it is the wait status, which is 0 only for a normal exit with code 0.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// A directory of its own for each test, removed with its contents when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/theme_pictures_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write(const std::string& path, std::string_view bytes) {
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // another program opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// Rows of _raster with the middle column and row repeated, as the encoder stretches them.
std::string grown_rows(int w, int h, const std::vector<Layer>& layers, int gx, int gy) {
  const auto rows = _raster(w, h, layers);
  std::vector<std::string> wide;
  for (const auto& r : rows) {
    // Each PNG row begins with a filter byte, 0 meaning no filter. It is also why pixel i is read
    // from offset 1 + 4 * i.
    std::string out(1, '\0');
    for (int i = 0; i < w; ++i) {
      // The middle column is written gx + 1 times: with w = 5 and gx = 2, column 2 appears three
      // times and the row is 7 pixels wide.
      const int times = i == w / 2 ? gx + 1 : 1;
      for (int k = 0; k < times; ++k) out += r.substr(1 + 4 * static_cast<size_t>(i), 4);
    }
    wide.push_back(out);
  }
  std::string all;
  for (int j = 0; j < h; ++j) {
    // Rows grow in the same way: with h = 3 and gy = 1, row 1 appears twice, giving 4 rows.
    const int times = j == h / 2 ? gy + 1 : 1;
    for (int k = 0; k < times; ++k) all += wide[static_cast<size_t>(j)];
  }
  return all;
}

TEST(UiThemePictures, PythonInflatesTheRowsTheRasteriserMade) {
  TempDir dir;
  // The shapes cover sharp edges with empty columns beside them, a half-covered pixel, two
  // half-covered layers on one pixel, a grown rounded box and a ring of two layers.
  const struct {
    const char* name;
    int w, h, gx, gy;
    std::vector<Layer> layers;
  } cases[] = {
      {"crisp", 12, 1, 0, 0, {{_rrect(0, 0, 10, 10, 0), "#FFFFFF"}}},
      {"half", 1, 1, 0, 0, {{_rrect(0, 0, 0.5, 1, 0), "#000000"}}},
      {"two", 1, 1, 0, 0,
       {{_rrect(0, 0, 0.5, 1, 0), "#000000"}, {_rrect(0, 0, 0.5, 1, 0), "#FFFFFF"}}},
      {"grown", 5, 3, 2, 1, {{_rrect(0.5, 0.5, 4.5, 2.5, 1), "#D92B16"}}},
      {"ring", 22, 22, 30, 10,
       {{_rrect(0, 0, 22, 22, 8), "#E2E2E2"}, {_rrect(1, 1, 21, 21, 7), "#FFFFFF"}}},
  };
  for (const auto& c : cases) {
    const auto file = core::base64_decode(_png(c.w, c.h, c.layers, {c.gx, c.gy}));
    ASSERT_TRUE(file);
    write(dir.file(std::string(c.name) + ".png"), std::string(file->begin(), file->end()));
    write(dir.file(std::string(c.name) + ".rows"), grown_rows(c.w, c.h, c.layers, c.gx, c.gy));
    int status = -1;
    // The adjacent literals join into the script's path at compile time. The script gets the PNG
    // and the expected rows as two files.
    const std::string out = run("/usr/bin/python3 " TALVENOR_SOURCE_DIR
                                "/tests/fixtures/png_rows_oracle.py " +
                                    dir.file(std::string(c.name) + ".png") + " " +
                                    dir.file(std::string(c.name) + ".rows") + " 2>&1",
                                &status);
    EXPECT_EQ(status, 0) << c.name << ": " << out;
    // The whole output must match, so a stray warning fails the test too. The "grown" case expects
    // "ok 7x4".
    EXPECT_EQ(out, "ok " + std::to_string(c.w + c.gx) + "x" + std::to_string(c.h + c.gy) + "\n");
  }
  // The 1x1 file's header bytes.
  const auto one = core::base64_decode(_png(1, 1, {}));
  // The signature takes 8 bytes and the header chunk 25: length 4, type 4, data 13 and checksum 4.
  ASSERT_TRUE(one && one->size() > 33);
  const std::string ihdr(one->begin() + 8, one->begin() + 33);
  // The explicit length is needed because the bytes contain zeros, which would otherwise end the
  // string early.
  EXPECT_EQ(ihdr, std::string("\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89",
                              25));
}

// Pixels of a picture by its own zlib reading: RGBA at (x, y).
struct Pixels {
  int w = 0, h = 0;
  std::string rows;
  // Rows are 1 + 4 * w bytes apart, the first byte being the filter. The coordinates are not
  // checked against w and h.
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rows.data()) +
           static_cast<size_t>(y) * (1 + 4 * static_cast<size_t>(w)) + 1 + 4 * static_cast<size_t>(x);
  }
};

// Relies on the encoder's fixed layout, in which a single IDAT chunk follows the header directly:
// its length is at offset 33 and its data at 41. Text that does not decode, or is shorter than 57
// bytes, gives 0 by 0, so the size checks in the caller fail. 57 is the header's 33 bytes plus 12
// for each of two further chunks without data.
Pixels read_pixels(const std::string& text) {
  Pixels p;
  const auto file = core::base64_decode(text);
  if (!file || file->size() < 57) return p;
  const auto* f = reinterpret_cast<const unsigned char*>(file->data());
  const auto be = [&](size_t i) {
    return static_cast<uint32_t>(f[i] << 24 | f[i + 1] << 16 | f[i + 2] << 8 | f[i + 3]);
  };
  p.w = static_cast<int>(be(16));
  p.h = static_cast<int>(be(20));
  // The unpacked size is known beforehand: one filter byte and 4 * w pixel bytes for each row.
  uLongf len = static_cast<uLongf>(p.h) * (1 + 4 * static_cast<uLongf>(p.w));
  p.rows.assign(len, '\0');
  uncompress(reinterpret_cast<Bytef*>(p.rows.data()), &len, f + 41, be(33));
  return p;
}

class PicturesOnXvfb : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::shared(GetParam()).ok()) GTEST_SKIP() << "Xvfb did not start";
  }
};

TEST_P(PicturesOnXvfb, PngcheckAndTkReadEveryPictureOfTheTheme) {
  tk::Interp tk;
  apply_theme(tk);
  TempDir dir;
  // The keep list mixes fonts and images, and Tk's list of image names tells them apart.
  const auto images = tk.call_list({"image", "names"});
  const std::set<std::string> live(images.begin(), images.end());
  int checked = 0;
  for (const auto& name : _keep(tk).objects) {
    if (!live.contains(name)) continue;  // a font
    const std::string data = tk.call({name, "cget", "-data"});
    const auto file = core::base64_decode(data);
    ASSERT_TRUE(file) << name;
    const std::string path = dir.file(name + ".png");
    write(path, std::string(file->begin(), file->end()));
    int status = -1;
    const std::string out = run("pngcheck -v " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    EXPECT_NE(out.find("32-bit RGB+alpha, non-interlaced"), std::string::npos) << out;
    // Counts the IDAT lines in pngcheck's listing. There must be exactly one, because read_pixels
    // unpacks only the first.
    size_t idats = 0;
    for (size_t at = out.find("chunk IDAT"); at != std::string::npos;
         at = out.find("chunk IDAT", at + 1)) {
      ++idats;
    }
    EXPECT_EQ(idats, 1u) << out;
    EXPECT_NE(out.find("chunk IEND"), std::string::npos) << out;

    // Tk's own decoder agrees with the encoder's rows: colour where drawn, transparency where
    // the alpha is zero (sampled on a grid so large pictures stay quick).
    const Pixels px = read_pixels(data);
    ASSERT_EQ(tk.call_int({"image", "width", name}), px.w);
    ASSERT_EQ(tk.call_int({"image", "height", name}), px.h);
    // Steps of a twelfth of each side, but at least 1, as a step of 0 would never end for pictures
    // under 12 pixels.
    for (int y = 0; y < px.h; y += std::max(1, px.h / 12)) {
      for (int x = 0; x < px.w; x += std::max(1, px.w / 12)) {
        const unsigned char* want = px.at(x, y);
        const bool clear = tk.call_bool({name, "transparency", "get", tk::num(x), tk::num(y)});
        EXPECT_EQ(clear, want[3] == 0) << name << " " << x << "," << y;
        // Tk's colour for a fully transparent pixel carries no meaning, so only the transparency
        // is compared.
        if (want[3] == 0) continue;
        const auto rgb = tk.call_list({name, "get", tk::num(x), tk::num(y)});
        ASSERT_EQ(rgb.size(), 3u);
        EXPECT_EQ((std::array{std::stoi(rgb[0]), std::stoi(rgb[1]), std::stoi(rgb[2])}),
                  (std::array<int, 3>{want[0], want[1], want[2]}))
            << name << " " << x << "," << y;
      }
    }
    ++checked;
  }
  // The number of pictures one application of the theme makes. Adding or dropping an element
  // state, chip or banner changes it.
  EXPECT_EQ(checked, 57);
}

INSTANTIATE_TEST_SUITE_P(Dpi, PicturesOnXvfb, ::testing::Values(96, 192));

}  // namespace
}  // namespace talvenor::ui::ui_theme
