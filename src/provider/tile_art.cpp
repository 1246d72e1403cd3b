/*
 * Draws a badge tile's state over an avatar already in the caller's BGRA buffer and holds the
 * rules for which state to show, for how long and when to redraw. Shapes are signed distance
 * functions: each helper hands one to Fill, which turns distance into coverage and passes every
 * pixel to Blend, the place where colour bytes are written. RenderTileArt layers those shapes back
 * to front, so the order of its calls is part of the picture. The avatar pattern and hue come from
 * a seed alone, so the same seed gives the same picture. Around the drawing, a caller can derive a
 * state with TileArtStateFor, pass it through TileArtPacer, and feed TileArtHoldLevel's result
 * back as the band's growth.
 */
#include "provider/tile_art.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace talvenor::provider {

namespace {

namespace col = tile_art_colour;

constexpr float kPi = 3.14159265358979f;

float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
float Clamp01(float v) { return Clamp(v, 0.0f, 1.0f); }
// Half a cosine wave from 0 to 1 with a flat start and end. The input is clamped, so callers may
// pass values past either end and get a held 0 or 1.
float Ease(float x) { return 0.5f - 0.5f * std::cos(kPi * Clamp01(x)); }
// One full wave per unit of t: 0 at t = 0, 1 at t = 0.5 and 0 again at t = 1, so a looping
// animation has no jump.
float Pulse(float t) { return 0.5f - 0.5f * std::cos(2.0f * kPi * t); }
float Frac(float v) { return v - std::floor(v); }

bool IsOneOf(TileArtState s, std::initializer_list<int> set) {
  const int v = static_cast<int>(s);
  return std::find(set.begin(), set.end(), v) != set.end();
}
// The numbers are TileArtState values, and Idle (0), Ready (3) and Failed (7) are left out because
// their pictures do not move. Renumbering the enum means changing these sets, TileArtStateColour
// and the numeric cases in RenderTileArt together.
bool AnimatedState(TileArtState s) { return IsOneOf(s, {1, 2, 4, 5, 6, 8, 9}); }
bool SignInState(TileArtState s) { return IsOneOf(s, {4, 5, 6, 8, 9}); }

struct V2 {
  float x, y;
};
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
V2 operator*(V2 a, float k) { return {a.x * k, a.y * k}; }
float Dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
float Length(V2 a) { return std::sqrt(Dot(a, a)); }

struct Box {
  float left, top, right, bottom;
};

// Mixes one pixel towards `colour`. The negated comparison also drops a NaN weight, and the bounds
// and clip row are checked again here, so a caller need not have cut its own coordinates. The
// fourth byte of the pixel, alpha, is left as it was.
void Blend(TileArtCanvas& c, std::int32_t x, std::int32_t y, TileArtRgb colour, float weight) {
  if (!(weight > 0.0f)) return;
  if (x < 0 || y < 0 || x >= c.size || y >= c.size || y < c.clip_row) return;
  if (weight > 1.0f) weight = 1.0f;
  std::uint8_t* p = c.pixels + (static_cast<std::size_t>(y) * static_cast<std::size_t>(c.size) + static_cast<std::size_t>(x)) * 4;
  auto mixed = [weight](std::uint8_t old, std::uint8_t target) {
    // The mix stays between two byte values, so adding 0.5 before the truncating cast rounds it:
    // old 200, target 100 and weight 0.25 give 175.5 and are stored as 175.
    return static_cast<std::uint8_t>(static_cast<float>(old) + (static_cast<float>(target) - static_cast<float>(old)) * weight + 0.5f);
  };
  p[0] = mixed(p[0], colour.b);
  p[1] = mixed(p[1], colour.g);
  p[2] = mixed(p[2], colour.r);
}

// Visits every pixel of `box` (left/top rounded down, right/bottom up, cut to
// the canvas and the clip row) and blends by the coverage of the distance
// function at the pixel centre.
template <class Dist>
void Fill(TileArtCanvas& c, Box box, TileArtRgb colour, float alpha, Dist&& dist) {
  if (!(alpha > 0.0f)) return;
  const float size = static_cast<float>(c.size);
  // Clamping happens while the values are still floats, so the casts below stay in range for
  // shapes far outside the canvas. Such a shape ends with equal start and end values and its loop
  // does not run.
  const float l = Clamp(std::floor(box.left), 0.0f, size);
  const float t = Clamp(std::floor(box.top), static_cast<float>(c.clip_row), size);
  const float r = Clamp(std::ceil(box.right), 0.0f, size);
  const float b = Clamp(std::ceil(box.bottom), 0.0f, size);
  const auto x0 = static_cast<std::int32_t>(l), x1 = static_cast<std::int32_t>(r);
  const auto y0 = static_cast<std::int32_t>(t), y1 = static_cast<std::int32_t>(b);
  for (std::int32_t y = y0; y < y1; ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    for (std::int32_t x = x0; x < x1; ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      // Distance is negative inside a shape. A pixel centre 0.5 or more inside gets full coverage,
      // one exactly on the edge gets half, and one 0.5 or more outside gets none, which makes a
      // soft edge one pixel wide.
      Blend(c, x, y, colour, alpha * Clamp01(0.5f - dist(V2{px, py})));
    }
  }
}

// Signed distance to a rounded rectangle, found by shrinking it to a core box and subtracting the
// corner radius. With w = 20, h = 10 and corner = 2, the core half sizes are 8 and 3; a point 12
// right of the centre has qx = 4 and qy = -3, so the result is 4 - 2 = 2, its distance beyond the
// edge at 10.
float RoundedRectDist(V2 p, V2 centre, float w, float h, float corner) {
  const float hx = std::max(w * 0.5f - corner, 0.0f);
  const float hy = std::max(h * 0.5f - corner, 0.0f);
  const float qx = std::abs(p.x - centre.x) - hx;
  const float qy = std::abs(p.y - centre.y) - hy;
  const V2 outside{std::max(qx, 0.0f), std::max(qy, 0.0f)};
  return Length(outside) + std::min(std::max(qx, qy), 0.0f) - corner;
}

// A thick line with round ends: every point within `radius` of the segment from a to b. The box is
// one pixel wider than the shape so the soft edge is not cut off.
void Capsule(TileArtCanvas& c, V2 a, V2 b, float radius, TileArtRgb colour, float alpha = 1.0f) {
  const float m = radius + 1.0f;
  const Box box{std::min(a.x, b.x) - m, std::min(a.y, b.y) - m, std::max(a.x, b.x) + m, std::max(a.y, b.y) + m};
  const V2 ba = b - a;
  const float len2 = Dot(ba, ba);
  Fill(c, box, colour, alpha, [&](V2 p) {
    const V2 pa = p - a;
    // h is the position of the nearest point along the segment, clamped so that points past an end
    // measure to that end. When a equals b the division is skipped and the shape becomes a disc
    // around a.
    const float h = len2 > 0.0f ? Clamp01(Dot(pa, ba) / len2) : 0.0f;
    return Length(pa - ba * h) - radius;
  });
}

void Disc(TileArtCanvas& c, V2 centre, float radius, TileArtRgb colour, float alpha = 1.0f) {
  const float m = radius + 1.0f;
  Fill(c, {centre.x - m, centre.y - m, centre.x + m, centre.y + m}, colour, alpha,
       [&](V2 p) { return Length(p - centre) - radius; });
}

// `radius` is the middle of the stroke, so half of the thickness lies inside it and half outside.
void Ring(TileArtCanvas& c, V2 centre, float radius, float thickness, TileArtRgb colour, float alpha = 1.0f) {
  const float m = radius + thickness * 0.5f + 1.0f;
  Fill(c, {centre.x - m, centre.y - m, centre.x + m, centre.y + m}, colour, alpha,
       [&](V2 p) { return std::abs(Length(p - centre) - radius) - thickness * 0.5f; });
}

void RoundedRect(TileArtCanvas& c, V2 centre, float w, float h, float corner, TileArtRgb colour,
                 float alpha = 1.0f) {
  const float mx = w * 0.5f + 1.0f, my = h * 0.5f + 1.0f;
  Fill(c, {centre.x - mx, centre.y - my, centre.x + mx, centre.y + my}, colour, alpha,
       [&](V2 p) { return RoundedRectDist(p, centre, w, h, corner); });
}

void RoundedRectOutline(TileArtCanvas& c, V2 centre, float w, float h, float corner, float stroke,
                        TileArtRgb colour, float alpha = 1.0f) {
  const float mx = w * 0.5f + stroke, my = h * 0.5f + stroke;
  Fill(c, {centre.x - mx, centre.y - my, centre.x + mx, centre.y + my}, colour, alpha,
       [&](V2 p) { return std::abs(RoundedRectDist(p, centre, w, h, corner)) - stroke * 0.5f; });
}

void Rect(TileArtCanvas& c, float x0, float y0, float x1, float y1, TileArtRgb colour, float alpha = 1.0f) {
  RoundedRect(c, V2{(x0 + x1) * 0.5f, (y0 + y1) * 0.5f}, x1 - x0, y1 - y0, 0.0f, colour, alpha);
}

// A convex quadrilateral, optionally cut by a clip rectangle.
void Quad(TileArtCanvas& c, const std::array<V2, 4>& q, const Box* clip, TileArtRgb colour, float alpha = 1.0f) {
  Box box{q[0].x, q[0].y, q[0].x, q[0].y};
  V2 centroid{0.0f, 0.0f};
  for (const V2& p : q) {
    box.left = std::min(box.left, p.x);
    box.top = std::min(box.top, p.y);
    box.right = std::max(box.right, p.x);
    box.bottom = std::max(box.bottom, p.y);
    centroid = centroid + p * 0.25f;
  }
  // The box is cut to the clip first so that a stripe wholly outside it costs no pixel work. The
  // clip also joins the distance function below, because the box is widened again for the soft
  // edge and would otherwise let colour past the clip.
  if (clip != nullptr) {
    box.left = std::max(box.left, clip->left);
    box.top = std::max(box.top, clip->top);
    box.right = std::min(box.right, clip->right);
    box.bottom = std::min(box.bottom, clip->bottom);
    if (!(box.left < box.right) || !(box.top < box.bottom)) return;
  }
  box = {box.left - 1.0f, box.top - 1.0f, box.right + 1.0f, box.bottom + 1.0f};

  // Edge lines with their normals turned away from the centroid.
  std::array<V2, 4> normal{};
  std::array<float, 4> offset{};
  int edges = 0;
  for (int i = 0; i < 4; ++i) {
    const V2 a = q[static_cast<std::size_t>(i)];
    const V2 e = q[static_cast<std::size_t>((i + 1) % 4)] - a;
    const float len = Length(e);
    // An edge of zero length has no direction to normalise. Leaving it out still allows a quad
    // with two equal corners to be drawn as a triangle; with fewer than three edges nothing
    // encloses an area.
    if (!(len > 0.0f)) continue;
    V2 n{e.y / len, -e.x / len};
    // Flipping by the centroid makes the result independent of the corner order. Band relies on
    // this, since a direction of -1 mirrors its stripes and reverses their winding.
    if (Dot(n, centroid - a) > 0.0f) n = n * -1.0f;
    normal[static_cast<std::size_t>(edges)] = n;
    offset[static_cast<std::size_t>(edges)] = Dot(n, a);
    ++edges;
  }
  if (edges < 3) return;
  const V2 clip_centre = clip ? V2{(clip->left + clip->right) * 0.5f, (clip->top + clip->bottom) * 0.5f} : V2{};
  const float clip_w = clip ? clip->right - clip->left : 0.0f;
  const float clip_h = clip ? clip->bottom - clip->top : 0.0f;
  Fill(c, box, colour, alpha, [&](V2 p) {
    // The largest of the edge distances is negative only when the point is behind every edge, so
    // taking the maximum intersects the half planes. The clip rectangle is intersected the same
    // way.
    float d = Dot(normal[0], p) - offset[0];
    for (int i = 1; i < edges; ++i) d = std::max(d, Dot(normal[static_cast<std::size_t>(i)], p) - offset[static_cast<std::size_t>(i)]);
    if (clip != nullptr) d = std::max(d, RoundedRectDist(p, clip_centre, clip_w, clip_h, 0.0f));
    return d;
  });
}

void Cross(TileArtCanvas& c, V2 at, float size, float thickness, TileArtRgb colour) {
  const float h = size * 0.5f;
  Capsule(c, {at.x - h, at.y - h}, {at.x + h, at.y + h}, thickness * 0.5f, colour);
  Capsule(c, {at.x - h, at.y + h}, {at.x + h, at.y - h}, thickness * 0.5f, colour);
}

// A check mark drawn up to `progress` (0..1): the short stroke takes the first
// 40 %, the long one the rest.
void CheckMark(TileArtCanvas& c, V2 at, float scale, float stroke, float progress, TileArtRgb colour) {
  const V2 a{at.x - 0.62f * scale, at.y + 0.05f * scale};
  const V2 b{at.x - 0.16f * scale, at.y + 0.5f * scale};
  const V2 d{at.x + 0.66f * scale, at.y - 0.46f * scale};
  const float r = stroke * 0.5f;
  Capsule(c, a, a + (b - a) * std::min(progress / 0.4f, 1.0f), r, colour);
  // Below 0.4 the factor would be negative and the stroke would run backwards from b. At progress
  // 0.7 the short stroke is complete and the long one is at 0.3 / 0.6, half its length.
  if (progress > 0.4f) Capsule(c, b, b + (d - b) * ((progress - 0.4f) / 0.6f), r, colour);
}

// The status band: fill, optional moving stripes, darker top edge.
void Band(TileArtCanvas& c, float top, TileArtRgb colour, float phase, bool stripes, float direction) {
  const float S = static_cast<float>(c.size);
  Rect(c, 0.0f, top, S, S, colour);
  // Growth of the band: 0 when its top is at 0.905 of the size, 1 when it has risen to 0.735. The
  // stripe width and the dark edge scale with it.
  const float p = Clamp01((0.905f * S - top) / (0.17f * S));
  if (stripes) {
    const float w = S * (0.07f + 0.04f * p);
    const float period = 2.0f * w;
    const float lean = (S - top) * 0.415f;
    // A phase of 1 shifts the stripes by exactly one period, so the loop closes without a jump.
    // fmod keeps the sign, so phase 0.25 with direction -1 gives -0.25 of a period, which becomes
    // 0.75 below; the second check catches a tiny negative value that rounds up to a whole period.
    float o = std::fmod(phase * period * direction, period);
    if (o < 0.0f) o += period;
    if (o >= period) o -= period;
    const Box clip{0.0f, top, S, S};
    const TileArtRgb stripe = Mix(colour, col::kWhite, 0.3f);
    // Starts left of the canvas by at least the lean, so stripes whose foot is outside but whose
    // upper end reaches in are drawn too. The two extra on each side cover the offset.
    const int first = -static_cast<int>(std::floor(lean / period)) - 2;
    const int last = static_cast<int>(std::floor(S / period)) + 2;
    for (int i = first; i <= last; ++i) {
      const float x0 = static_cast<float>(i) * period + o;
      Quad(c,
           {V2{x0, S}, V2{x0 + 0.75f * w * direction, S}, V2{x0 + (lean + 0.75f * w) * direction, top},
            V2{x0 + lean * direction, top}},
           &clip, stripe);
    }
  }
  // RenderTileArt repeats this formula to find the first row below the dark edge; both must change
  // together. The edge is drawn last so the stripes do not run over it.
  const float g = S * (0.01f + 0.003f * p);
  Rect(c, 0.0f, top, S, top + g, Mix(colour, col::kBlack, 0.3f));
}

// The badge with a finger pressing its button and a PIN pad: the badge is
// asking for user verification.
void VerificationIllustration(TileArtCanvas& c, float band_top, TileArtRgb colour, float t, std::uint32_t step,
                              bool animated) {
  const float S = static_cast<float>(c.size);
  Rect(c, 0.0f, 0.0f, S, band_top, col::kWhite, 0.48f);

  const V2 badge{0.28f * S, 0.3f * S};
  const float W = 0.44f * S;
  RoundedRect(c, {badge.x, badge.y + W / 20.0f}, W, W / 2.0f, W / 4.0f, col::kBlack, 0.24f);
  RoundedRect(c, badge, W, W / 2.0f, W / 4.0f, col::kOrange);
  RoundedRect(c, {badge.x, badge.y - 0.085f * W}, 0.8f * W, 0.21f * W, 0.105f * W,
              Mix(col::kOrange, col::kWhite, 0.32f), 0.5f);
  const V2 button{badge.x - 0.265f * W, badge.y};
  const float rb = 0.165f * W;
  Disc(c, button, rb, col::kInk);
  Disc(c, button, 0.86f * rb, col::kSlate);

  float e = 1.0f;
  // The press rises over the first half of the loop, stays at 1 until t = 0.65, then falls back to
  // 0 at t = 1. At t = 0.25 and again at t = 0.825 it is 0.5. A still picture keeps e at 1, fully
  // pressed.
  if (animated) e = t < 0.65f ? Ease(t / 0.5f) : Ease(1.0f - (t - 0.65f) / 0.35f);

  Ring(c, button, rb * (1.75f - 0.25f * e), 0.012f * S, col::kWhite, 0.55f + 0.45f * e);
  if (e > 0.82f) {
    const float base = 1.35f * rb;
    for (int j = 0; j < 2; ++j) {
      // Two rings half a cycle apart, each growing from 1 to 2.9 times the base radius while its
      // alpha falls to 0, so a ring has faded out by the time it starts again.
      const float f = Frac(Frac(3.0f * t) + static_cast<float>(j) / 2.0f);
      Ring(c, button, base * (1.0f + 1.9f * f), 0.011f * S, colour, 0.9f * (1.0f - f) * (1.0f - f));
    }
  }

  // The finger, its tip resting on the button when pressed.
  const V2 tip{button.x - 0.1f * S * (1.0f - e), button.y + 0.22f * S * (1.0f - e)};
  const float angle = 118.0f * kPi / 180.0f;
  const V2 dir{std::cos(angle), std::sin(angle)};
  const float L = 0.32f * S;
  const float F = 0.062f * S;
  const float Fp = F * (1.0f + 0.08f * e);
  const V2 K = tip + dir * L;
  const V2 M = tip + dir * (0.52f * L);
  const V2 T = tip + dir * (0.15f * Fp);
  // The wider shadow-coloured capsules go first, and the narrower skin ones then leave a darker
  // rim around the finger. The two lower segments use a smaller radius than the upper ones, which
  // tapers it towards the tip.
  Capsule(c, M, K, 1.3f * Fp, col::kSkinShadow);
  Capsule(c, T, M, 1.06f * Fp, col::kSkinShadow);
  Capsule(c, M, K, 1.14f * Fp, col::kSkin);
  Capsule(c, T, M, 0.92f * Fp, col::kSkin);
  Disc(c, tip + dir * (1.35f * F), 0.42f * F, Mix(col::kSkin, col::kWhite, 0.5f));
  if (e > 0.05f) {
    const V2 centre = tip - dir * (0.1f * F);
    const V2 across{-dir.y, dir.x};
    Capsule(c, centre - across * (0.55f * F * e), centre + across * (0.55f * F * e), 0.46f * F,
            Mix(col::kSkin, col::kWhite, 0.25f), 0.9f);
  }

  for (int i = 0; i < 7; ++i) {
    Disc(c, {0.55f * S, 0.15f * S + static_cast<float>(i) * 0.06f * S}, 0.01f * S, col::kPadInk, 0.55f);
  }

  std::uint32_t digits = 2;
  int key = 4;
  if (animated) {
    // Four steps make one key press, with no key lit on the fourth. Step 13 gives n = 3, so four
    // digits are filled and the key is KeypadHash(3); at step 15 the key is -1, which matches no
    // cell. Four such groups take 16 steps, the same length as RenderTileArt's loop.
    const std::uint32_t n = step / 4;
    digits = (n % 4) + 1;
    key = step % 4 == 3 ? -1 : static_cast<int>(KeypadHash(n));
  }

  const V2 field{0.785f * S, 0.105f * S};
  const float h = 0.088f * S;
  RoundedRectOutline(c, field, 0.3f * S, h, h / 2.0f, 0.009f * S, col::kPadInk, 0.7f);
  const float rd = 0.21f * h;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const V2 at{0.785f * S - 0.15f * S + 0.06f * S * static_cast<float>(i + 1), field.y};
    if (i < digits) {
      Disc(c, at, rd, colour);
    } else {
      Disc(c, at, 0.52f * rd, col::kPadInk, 0.4f);
    }
  }

  const V2 pad{0.785f * S, 0.395f * S};
  const float pitch = 0.36f * 0.235f * S;
  const float kr = 0.13f * 0.235f * S;
  for (int i = 0; i < 12; ++i) {
    // Cells run left to right in four rows of three, centred on `pad`. The lit key is at most 8,
    // so it falls in the upper three rows and never meets the check mark at 9 or the cross at 11.
    const V2 at{pad.x + static_cast<float>(i % 3 - 1) * pitch, pad.y + (static_cast<float>(i / 3) - 1.5f) * pitch};
    if (i == 9) {
      CheckMark(c, at, 1.15f * kr, 0.017f * S, 1.0f, col::kPadInk);
    } else if (i == 11) {
      Cross(c, at, 1.3f * kr, 0.017f * S, col::kPadInk);
    } else if (i == key) {
      Disc(c, at, 1.3f * kr, colour);
    } else {
      Ring(c, at, kr, 0.01f * S, col::kPadInk, 0.62f);
    }
  }
}

}  // namespace

TileArtRgb Mix(TileArtRgb a, TileArtRgb b, float t) {
  const float k = Clamp01(t);
  auto ch = [k](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * k + 0.5f);
  };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b)};
}

TileArtRgb TileArtStateColour(std::int32_t state) {
  switch (state) {
    case 1: case 3: case 4: case 5: case 6: case 8: case 9: return col::kBlue;
    case 2: return col::kGrey;
    case 7: return col::kRed;
    default: return col::kBlack;
  }
}

// The shifts must keep their order and sizes, since avatar patterns and hues are computed from the
// result. Zero maps to zero, and no other input does.
std::uint32_t XorShift32(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

std::uint32_t AvatarHue(std::uint32_t seed) { return XorShift32(seed ^ 0x9E3779B9u) % 360u; }

namespace {

class AvatarBits {
public:
  // Setting the lowest bit keeps the generator away from zero, where it would stay stuck. Seeds 6
  // and 7 therefore share a pattern, while AvatarHue still uses the full seed.
  explicit AvatarBits(std::uint32_t seed) : state_(XorShift32(seed | 1u)), buffer_(state_) {}
  std::uint32_t Read(int n) {
    std::uint32_t result = 0;
    for (int i = 0; i < n; ++i) {
      if (left_ == 0) {
        state_ = XorShift32(state_);
        buffer_ = state_;
        left_ = 32;
      }
      // Bits leave the buffer from the low end but build the result from the high end: a buffer
      // ending in binary 01 makes Read(2) return 2.
      const std::uint32_t bit = buffer_ & 1u;
      buffer_ >>= 1;
      --left_;
      result = result * 2 + bit;
    }
    return result;
  }

private:
  std::uint32_t state_;
  std::uint32_t buffer_;
  int left_ = 32;
};

// Ends a table row early. It cannot clash with a real entry, because columns stay within 0..3 and
// rows within 0..7 to fit the 32 cells.
constexpr std::uint8_t kEnd = 255;
// Optional features of the pattern: entries are (column << 4) | row.
constexpr std::uint8_t kTableA[8][5] = {
    {kEnd, kEnd, kEnd, kEnd, kEnd},     {0x11, 0x10, kEnd, kEnd, kEnd}, {0x11, 0x10, 0x00, kEnd, kEnd},
    {0x21, 0x10, kEnd, kEnd, kEnd},     {0x12, kEnd, kEnd, kEnd, kEnd}, {0x11, 0x20, 0x10, 0x01, 0x00},
    {0x31, 0x30, kEnd, kEnd, kEnd},     {0x01, 0x11, kEnd, kEnd, kEnd},
};
constexpr std::uint8_t kTableB[4][3] = {
    {kEnd, kEnd, kEnd}, {0x04, kEnd, kEnd}, {0x04, 0x05, 0x00}, {0x03, 0x04, 0x00}};
// Leg columns.
constexpr std::uint8_t kTableC[4][4] = {
    {3, kEnd, kEnd, kEnd}, {1, 3, kEnd, kEnd}, {1, 2, 3, kEnd}, {2, kEnd, kEnd, kEnd}};

}  // namespace

// Builds the pattern by switching cells on and then some off again. The number and order of the
// Read calls are part of the result: one call added, removed or moved shifts the bits for what
// follows and changes existing avatars.
void AvatarCells(std::uint32_t seed, TileArtCells& cells) {
  cells.fill(false);
  auto set = [&cells](int row, int column, bool on) { cells[static_cast<std::size_t>(row * 4 + column)] = on; };
  auto set_entry = [&](std::uint8_t entry) { set(entry & 0x0F, entry >> 4, true); };
  AvatarBits bits(seed);

  set(3, 3, true), set(2, 3, true), set(3, 2, true), set(2, 2, true);
  if (bits.Read(1) == 1) set(3, 1, true), set(2, 1, true);

  set(5, 3, true), set(4, 3, true), set(5, 2, true), set(4, 2, true);
  switch (bits.Read(2)) {
    case 1: set(5, 1, true), set(4, 1, true); break;
    case 2: set(4, 0, true), set(5, 1, true), set(4, 1, true); break;
    case 3: set(6, 2, true), set(6, 3, true); break;
    default: break;
  }

  for (int i = 0; i < 5; ++i) {
    // The table row is drawn anew on every pass, so successive entries can come from different
    // rows, and the bits used depend on when the first kEnd turns up. Reading the row once before
    // the loop would give different avatars.
    const std::uint8_t entry = kTableA[bits.Read(3)][i];
    if (entry == kEnd) break;
    set_entry(entry);
  }
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t entry = kTableB[bits.Read(2)][i];
    if (entry == kEnd) break;
    set_entry(entry);
  }

  if (bits.Read(1) == 1) set(3, 1, true), set(3, 0, true);

  const std::uint32_t legs = bits.Read(2);
  const bool foot = bits.Read(1) == 1;
  for (std::uint8_t column : kTableC[legs]) {
    if (column == kEnd) break;
    set(6, column, true), set(5, column, true), set(7, column, true);
    // The foot is the cell to the left of the leg in the bottom row; a leg in column 3 adds column
    // 2. After mirroring, feet on both halves point outwards.
    if (foot) set(7, column == 0 ? 0 : column - 1, true);
  }

  // These steps clear cells, so they have to follow the ones that fill them, or the gaps would be
  // painted over.
  switch (bits.Read(2)) {
    case 1: set(3, 2, false), set(2, 2, false); break;
    case 2: set(2, 3, false); break;
    case 3: set(2, 1, false), set(2, 2, false); break;
    default: set(2, 2, false); break;
  }
  if (bits.Read(1) == 1) set(5, 3, false);
  if (bits.Read(1) == 1) set(4, 2, false);
}

bool AvatarCellAt(const TileArtCells& cells, std::int32_t size, std::int32_t x, std::int32_t y) {
  const std::int32_t m = size / 12;
  // Whole-pixel cells inside a margin of a twelfth. Size 128 gives m = 10 and k = 108 / 8 = 13, so
  // eight cells take 104 pixels and the 4 left over widen the right and bottom margins. At that
  // size x = 100 is in column 6, which mirrors to 1. The check on k avoids a division by zero for
  // very small sizes.
  const std::int32_t k = (size - 2 * m) / 8;
  if (k <= 0 || x < m || y < m) return false;
  std::int32_t column = (x - m) / k;
  const std::int32_t row = (y - m) / k;
  if (column >= 8 || row >= 8) return false;
  if (column > 3) column = 7 - column;
  return cells[static_cast<std::size_t>(row * 4 + column)];
}

// The first match wins: a sign-in phase beats a pending request, which beats a failure, which
// beats ready. A failed connect is ignored once the badge is ready, but recent_failure shows even
// then. Phase 0 or an unknown phase falls through to the other inputs.
TileArtState TileArtStateFor(const TileArtInputs& in) {
  switch (in.signin_phase) {
    case 1: return TileArtState::SessionOpen;
    case 2: return TileArtState::AssertionRequested;
    case 3: return TileArtState::UserVerify;
    case 4: case 5: return TileArtState::Verified;
    case 6: return TileArtState::Busy;
    default: break;
  }
  if (in.connect_pending) return in.pending_is_release ? TileArtState::Releasing : TileArtState::Connecting;
  if (in.recent_failure || (in.connect_finished && !in.connect_succeeded && !in.ready)) return TileArtState::Failed;
  return in.ready ? TileArtState::Ready : TileArtState::Idle;
}

bool RenderTileArt(std::uint8_t* pixels, std::int32_t size, TileArtState state, std::uint32_t step,
                   std::uint32_t mode, std::int32_t hold) {
  if (pixels == nullptr || size <= 15 || state == TileArtState::Idle || mode == 0) return false;
  TileArtCanvas c{pixels, size, 0};
  const float S = static_cast<float>(size);
  const TileArtRgb C = TileArtStateColour(static_cast<std::int32_t>(state));
  const int s = static_cast<int>(state);

  const bool animated = mode == 2 && AnimatedState(state);
  float t = 0.0f;
  if (animated) {
    t = static_cast<float>(step % 16) / 16.0f;
  } else if (IsOneOf(state, {1, 2, 4, 8, 9})) {
    // Still pictures take the middle of the loop, where Pulse is 1 and the Busy overlay has its
    // full strength.
    t = 0.5f;
  } else if (state == TileArtState::UserVerify) {
    // A quarter puts the two rings around the button at 0.75 and 0.25 of their cycle, so both are
    // visible in a still picture.
    t = 0.25f;
  }
  // Halfway between 0.735 and 1, the middle of the fully grown band.
  const float yc = 0.8675f * S;

  if (state == TileArtState::Failed) {
    const float top = 0.735f * S;
    Rect(c, 0.0f, top, S, S, C);
    const TileArtRgb hatch = Mix(C, col::kBlack, 0.28f);
    const float u = 0.075f * S;
    for (int i = -4; i <= 19; ++i) {
      const float x0 = 2.0f * static_cast<float>(i) * u;
      // No clip is needed: the corners lie exactly on the top of the band and the bottom of the
      // canvas, and Fill cuts the sides. Stripes beyond the canvas draw nothing.
      Quad(c, {V2{x0, S}, V2{x0 + 0.6f * u, S}, V2{x0 + 1.6f * u, top}, V2{x0 + u, top}}, nullptr, hatch);
    }
    Rect(c, 0.0f, top, S, top + 0.013f * S, Mix(C, col::kBlack, 0.34f));
    Cross(c, {0.5f * S, yc}, 0.075f * S, 0.026f * S, col::kWhite);
    return true;
  }

  if (s == 1 || s == 2 || s == 3) {
    Band(c, 0.905f * S, C, t, s != 3, s == 2 ? -1.0f : 1.0f);
    return true;
  }

  // Sign-in states: the band grows with the hold level while animated.
  const float k = animated ? Clamp01((static_cast<float>(hold) + 1.0f) / 4.0f) : 1.0f;
  // Hold 0 starts at k = 0.25, and hold 1 gives k = 0.5 and a top at 0.82 of the size. Levels 3
  // and 4 both give k = 1 and the full height.
  const float b = S * (0.905f - 0.17f * Ease(k));
  // Drawn before the band, because the lifted finger reaches down into the band's area and has to
  // disappear behind it.
  if (state == TileArtState::UserVerify) VerificationIllustration(c, b, C, t, step, animated);
  Band(c, b, C, t, s == 4 || s == 8, 1.0f);
  const float p = Clamp01((0.905f * S - b) / (0.17f * S));
  const float g = S * (0.01f + 0.003f * p);
  // The marks below sit at their final height even while the band is still low. Limiting them to
  // rows under the dark edge lets the rising band uncover them instead of having them spill over
  // the avatar.
  c.clip_row = static_cast<std::int32_t>(Clamp(std::ceil(b + g), 0.0f, S));

  if (state == TileArtState::Verified) {
    // The check mark is complete at step 6 and stays so: step 0 draws 1/7 of it, and step 3 draws
    // 4/7, the short stroke and part of the long one.
    const float progress = animated ? Clamp01((static_cast<float>(step) + 1.0f) / 7.0f) : 1.0f;
    CheckMark(c, {0.5f * S, yc}, 0.085f * S, 0.028f * S, progress, col::kWhite);
  } else {
    int filled = 0, active = -1;
    // `filled` counts solid dots and `active` is the zero-based index of the pulsing one, so equal
    // numbers make the next dot pulse. Along the sign-in the states run 4, 8, 5, which fills one,
    // two and then three dots.
    switch (s) {
      case 4: filled = 1, active = 1; break;
      case 5: filled = 3, active = 3; break;
      case 8: filled = 2, active = 2; break;
      case 9: filled = 1, active = -1; break;
      default: break;
    }
    const float r = 0.03f * S;
    const float w = animated ? Pulse(t) : 0.55f;
    for (int i = 0; i < 4; ++i) {
      const V2 at{0.5f * S + (static_cast<float>(i) - 1.5f) * 0.105f * S, yc};
      if (i < filled) {
        Disc(c, at, r, col::kWhite);
      } else if (i == active) {
        Ring(c, at, r * (1.1f + 0.38f * w), 0.011f * S, col::kWhite);
      } else {
        Disc(c, at, 0.62f * r, Mix(C, col::kBlack, 0.4f));
      }
    }
  }

  if (state == TileArtState::Busy) {
    // Laid over the dots so they fade with the pulse, between 0.14 and 0.42 alpha. The clip row
    // keeps it off the dark edge, and the bars come afterwards to stay pure white.
    Rect(c, 0.0f, b, S, S, Mix(C, col::kWhite, 0.3f), 0.14f + 0.28f * Pulse(t));
    for (float x : {0.65f * S, 0.705f * S}) {
      RoundedRect(c, {x, yc}, 0.026f * S, 0.09f * S, 0.012f * S, col::kWhite);
    }
  }
  return true;
}

namespace {

// Order of a sign-in as it is shown, which differs from the enum values: AssertionRequested (8)
// comes before UserVerify (5). StepOrder's loop bound must match the length of this array.
constexpr TileArtState kStepSequence[] = {TileArtState::Connecting,  TileArtState::Ready,
                                          TileArtState::SessionOpen, TileArtState::AssertionRequested,
                                          TileArtState::UserVerify,  TileArtState::Verified};

// Position in the step sequence; -1 for states outside it.
int StepOrder(TileArtState state) {
  for (int i = 0; i < 6; ++i) {
    if (kStepSequence[i] == state) return i;
  }
  return -1;
}

}  // namespace

// Skips a state equal to the last one waiting, or to the shown one when nothing waits. A full
// queue drops its oldest entry, so the newest request always gets in.
void TileArtPacer::Enqueue(TileArtState s) {
  const TileArtState tail = queue_len > 0 ? queue[static_cast<std::size_t>(queue_len - 1)] : shown;
  if (tail == s) return;
  if (queue_len == kQueueMax) {
    std::move(queue.begin() + 1, queue.end(), queue.begin());
    --queue_len;
  }
  queue[static_cast<std::size_t>(queue_len++)] = s;
}

TileArtState TileArtPacer::Step(TileArtState requested, std::uint64_t now_ms, std::uint32_t min_step_ms) {
  const std::uint32_t step_ms = std::min(min_step_ms, kStepCapMs);
  // The first call, or a step time of 0, shows the request at once and discards whatever was
  // waiting.
  if (!initialised || step_ms == 0) {
    initialised = true;
    shown = last_requested = requested;
    last_advance_ms = now_ms;
    queue_len = 0;
    return requested;
  }
  if (requested != last_requested) {
    const int from = StepOrder(last_requested), to = StepOrder(requested);
    // A forward jump is filled in with the steps it passed over: Ready to Verified queues
    // SessionOpen, AssertionRequested and Verified. UserVerify is left out and appears only when
    // it is itself requested. A move backwards, or to a state outside the sequence, queues just
    // the request.
    if (from >= 0 && to >= 0 && from < to) {
      for (int i = from + 1; i < to; ++i) {
        if (kStepSequence[i] != TileArtState::UserVerify) Enqueue(kStepSequence[i]);
      }
    }
    Enqueue(requested);
    last_requested = requested;
  }
  // The first time comparison matters because the subtraction is unsigned and would wrap to a huge
  // value if the clock went back. At most one state advances per call: with a step of 300 and the
  // last advance at 1000, a call at 1250 changes nothing and one at 1300 shows the next.
  if (queue_len > 0 && now_ms >= last_advance_ms && now_ms - last_advance_ms >= step_ms) {
    shown = queue[0];
    std::move(queue.begin() + 1, queue.begin() + queue_len, queue.begin());
    --queue_len;
    last_advance_ms = now_ms;
  }
  return shown;
}

// The remaining fields need no clearing, since the next Step call sets them from its arguments
// before using them.
void TileArtPacer::Reset() {
  initialised = false;
  queue_len = 0;
}

bool TileArtShouldRedraw(std::uint32_t mode, TileArtState state, bool changed, std::uint64_t elapsed_ms,
                         std::uint64_t interval_ms) {
  if (mode == 0) return false;
  // A change redraws in either mode, while the timer only counts when animating a moving state. An
  // interval of 0 turns timed redraws off rather than redrawing constantly.
  return changed || (mode == 2 && AnimatedState(state) && interval_ms != 0 && elapsed_ms >= interval_ms);
}

std::int32_t TileArtHoldLevel(bool same_tile, TileArtState previous_state, TileArtState state,
                              std::int32_t previous_level) {
  if (!SignInState(state) || !same_tile) return 4;
  // Coming from a state with the thin band, growth starts at 0, and each later call with the
  // previous level passed back adds one until it reaches 4. Another tile, or a previous state such
  // as Idle or Failed, goes straight to the full band.
  if (IsOneOf(previous_state, {1, 2, 3})) return 0;
  if (SignInState(previous_state) && previous_level < 4) return previous_level + 1;
  return 4;
}

// Wider than TileArtState::Busy: it also covers connecting, releasing and the sign-in states, but
// not Ready or Failed.
bool TileArtIsBusy(TileArtState state) { return AnimatedState(state); }

// Mixes the group number with wrapping unsigned arithmetic, so the lit key looks irregular but is
// the same each time a step is drawn again. The remainder keeps it within the pad's upper nine
// cells.
std::uint32_t KeypadHash(std::uint32_t n) {
  std::uint32_t x = n * 0x9E3779B1u;
  x ^= x >> 13;
  x *= 0x85EBCA6Bu;
  x ^= x >> 16;
  return x % 9u;
}

}  // namespace talvenor::provider
