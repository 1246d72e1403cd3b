// The tile's picture: the avatar with its sign-in overlay, the art refresh the
// provider's worker drives, the library's default picture, and the probe test
// card with its animation thread.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/threads.h"
#include "provider/cp_telemetry.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_credential.h"

namespace talvenor::provider {

using platform::DeleteObject;
using platform::E_FAIL;
using platform::E_INVALIDARG;
using platform::HBITMAP;
using platform::S_OK;

namespace {

constexpr std::uint32_t kAlpha = 0xFF000000u;

std::uint32_t Pixel(Rgb8 c) {
  return kAlpha | (static_cast<std::uint32_t>(c.r) << 16) | (static_cast<std::uint32_t>(c.g) << 8) | c.b;
}


}  // namespace

// ---- colour and sizes ------------------------------------------------------------------

Rgb8 HsvToRgb(double hue, double saturation, double value) {
  const double c = value * saturation;
  const double h = hue / 60.0;
  const double x = c * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
  const double m = value - c;
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = c, g = x;
  } else if (h < 2) {
    r = x, g = c;
  } else if (h < 3) {
    g = c, b = x;
  } else if (h < 4) {
    g = x, b = c;
  } else if (h < 5) {
    r = x, b = c;
  } else {
    r = c, b = x;
  }
  auto channel = [m](double v) {
    const double scaled = (v + m) * 255.0 + 0.5;
    return static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0));
  };
  return Rgb8{channel(r), channel(g), channel(b)};
}

std::int32_t AvatarSizeForDpi(std::uint32_t dpi) {
  const std::uint64_t px = (static_cast<std::uint64_t>(dpi) * CRED_AVATAR_BASE_PX + 48) / 96;  // half up
  return static_cast<std::int32_t>(
      std::clamp<std::uint64_t>(px, CRED_AVATAR_MIN_PX, CRED_AVATAR_MAX_PX));
}

std::uint32_t CTalvenorCredential::SystemDpi() const {
  const std::uint32_t dpi = hooks_->system_dpi ? hooks_->system_dpi() : CRED_DEFAULT_DPI;
  return static_cast<std::int32_t>(dpi) > 0 ? dpi : CRED_DEFAULT_DPI;
}

std::int32_t CTalvenorCredential::AvatarSize() const { return AvatarSizeForDpi(SystemDpi()); }

// ---- the avatar ---------------------------------------------------------------------------

HBITMAP DrawAvatar(std::uint32_t seed, std::int32_t size, std::int32_t art_state, std::uint32_t repeat,
                   std::uint32_t mode, std::int32_t style) {
  const double hue = AvatarHue(seed);
  const std::uint32_t fg = Pixel(HsvToRgb(hue, 0.62, 0.80));
  const std::uint32_t bg = Pixel(HsvToRgb(hue, 0.10, 0.97));
  std::uint32_t* bits = nullptr;
  HBITMAP bitmap = platform::CreateDibSection32(size, size, &bits);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    return nullptr;
  }
  TileArtCells cells{};
  AvatarCells(seed, cells);
  // A pixel's colour depends on its column and on the cell row of its row
  // only: draw each of the (at most 9) distinct rows once and copy it.
  const std::int32_t margin = size / 12;
  const std::int32_t cell = (size - 2 * margin) / 8;
  std::vector<std::uint32_t> templates[9];
  for (std::int32_t y = 0; y < size; ++y) {
    int key = 8;  // background row
    if (cell > 0 && y >= margin && (y - margin) / cell < 8) key = (y - margin) / cell;
    std::vector<std::uint32_t>& row = templates[key];
    if (row.empty()) {
      row.resize(static_cast<std::size_t>(size));
      for (std::int32_t x = 0; x < size; ++x) row[static_cast<std::size_t>(x)] = AvatarCellAt(cells, size, x, y) ? fg : bg;
    }
    std::memcpy(bits + static_cast<std::size_t>(y) * static_cast<std::size_t>(size), row.data(),
                static_cast<std::size_t>(size) * sizeof(std::uint32_t));
  }
  RenderTileArt(reinterpret_cast<std::uint8_t*>(bits), size, static_cast<TileArtState>(art_state), repeat, mode,
                style);
  return bitmap;
}

HBITMAP CTalvenorCredential::DrawAvatarForTile(std::int32_t size) const {
  return DrawAvatar(avatar_seed_.load(), size, art_state_.load(), repeat_count_.load(),
                    hooks_->tile_art ? hooks_->tile_art() : 0, art_style_.load());
}

// The picture of tiles without an avatar: a head and shoulders in grey on a
// lighter ground.
HBITMAP LoadTileBitmapResource() {
  std::uint32_t* bits = nullptr;
  HBITMAP bitmap = platform::CreateDibSection32(CRED_RESOURCE_WIDTH, CRED_RESOURCE_HEIGHT, &bits);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    return nullptr;
  }
  const std::uint32_t ground = Pixel(Rgb8{0xD9, 0xDE, 0xE4});
  const std::uint32_t figure = Pixel(Rgb8{0x7A, 0x84, 0x90});
  const double cx = CRED_RESOURCE_WIDTH / 2.0;
  for (std::int32_t y = 0; y < CRED_RESOURCE_HEIGHT; ++y) {
    for (std::int32_t x = 0; x < CRED_RESOURCE_WIDTH; ++x) {
      const double dx = x + 0.5 - cx;
      const double head = dx * dx + (y + 0.5 - 48.0) * (y + 0.5 - 48.0);
      const double body = dx * dx / (52.0 * 52.0) + (y + 0.5 - 133.0) * (y + 0.5 - 133.0) / (50.0 * 50.0);
      bits[y * CRED_RESOURCE_WIDTH + x] = (head <= 26.0 * 26.0 || body <= 1.0) ? figure : ground;
    }
  }
  return bitmap;
}

// ---- GetBitmapValue ----------------------------------------------------------------------

HRESULT CTalvenorCredential::GetBitmapValue(DWORD field, platform::HBITMAP* out) {
  Debug(u"GetBitmapValue()\n");
  Record(CP_CALL_GET_BITMAP_VALUE, static_cast<std::int32_t>(field));
  if (field != CPFID_TILE_IMAGE || out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  const TileProbeKnobs probe = ReadTileProbeKnobs();
  if (probe.enabled) {
    const std::uint32_t frame = probe_frame_.load();
    HBITMAP card = DrawProbeCard(probe.size, frame);
    Log("tileprobe: GetBitmapValue serving card size=%d frame=%u (%s)", probe.size, frame, card ? "ok" : "FAILED");
    if (card != nullptr) {
      *out = card;
      return S_OK;
    }
  }
  if (hint_tile_) {
    const std::int32_t size = AvatarSize();
    Log("GetBitmapValue: drawing the avatar at %d px (system dpi %u)", size, SystemDpi());
    HBITMAP avatar = DrawAvatarForTile(size);
    if (avatar != nullptr) {
      *out = avatar;
      return S_OK;
    }
  }
  HBITMAP picture = LoadTileBitmapResource();
  if (picture == nullptr) return platform::HRESULT_FROM_WIN32(platform::ERROR_NOT_ENOUGH_MEMORY);
  *out = picture;
  return S_OK;
}

// ---- the art refresh ----------------------------------------------------------------------

TileArtInputs CTalvenorCredential::ArtInputs() const {
  TileArtInputs in;
  std::u16string hint;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    hint = hint_id_;
    in.ready = EqualsIgnoringCase(action_, u"fido") || EqualsIgnoringCase(action_, u"disconnect");
  }
  if (hooks_->connect_state) {
    const ConnectRecord cs = hooks_->connect_state();
    if (!hint.empty() && cs.hint_id == hint) {
      in.connect_pending = cs.pending;
      in.pending_is_release = cs.is_disconnect;
      in.connect_finished = cs.result_known;
      in.connect_succeeded = cs.ok;
    }
  }
  in.signin_phase = hint.empty() ? 0 : SignInPhaseOf(hint);
  in.recent_failure = !hint.empty() && hooks_->aad_failed_recently &&
                      hooks_->aad_failed_recently(hint, CRED_FAILED_RECENTLY_MS);
  return in;
}

void CTalvenorCredential::DeleteArtBitmapsLocked() {
  for (HBITMAP& b : art_ring_) {
    if (b != nullptr) DeleteObject(b);
    b = nullptr;
  }
}

void CTalvenorCredential::UpdateTileArt(std::uint32_t mode, std::uint32_t dwell_ms, std::uint32_t period_ms,
                                        std::uint64_t now) {
  if (!hint_tile_) return;
  const std::uint32_t seed = avatar_seed_.load();
  std::u16string hint;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    hint = hint_id_;
  }
  const TileArtState target = mode != 0 ? TileArtStateFor(ArtInputs()) : TileArtState::Idle;
  if (TileArtIsBusy(target) && !hint.empty() && hooks_->clear_aad_failure) hooks_->clear_aad_failure(hint);
  if (mode == 0 || (art_shown_ && seed != last_art_seed_)) sequencer_.Reset();
  const TileArtState state = mode != 0 ? sequencer_.Step(target, now, dwell_ms) : TileArtState::Idle;
  const auto state_number = static_cast<std::int32_t>(state);
  const bool changed = !art_shown_ || state_number != last_art_state_;
  const std::uint64_t since = now >= last_art_tick_ ? now - last_art_tick_ : 0;
  if (mode == 0 && !art_shown_) return;
  if (!TileArtShouldRedraw(mode != 0 ? mode : 1, state, changed, since, period_ms)) return;

  art_state_.store(state_number);
  const std::uint32_t repeat = changed ? 0 : repeat_count_.load() + 1;
  repeat_count_.store(repeat);
  const std::int32_t style = TileArtHoldLevel(art_shown_ && seed == last_art_seed_,
                                              static_cast<TileArtState>(last_art_state_), state, art_style_.load());
  art_style_.store(style);

  platform::ICredentialProviderCredentialEvents* events = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    events = EventsRefLocked();
  }
  if (events == nullptr) return;
  HBITMAP bitmap = DrawAvatar(seed, AvatarSize(), state_number, repeat, mode, style);
  if (bitmap != nullptr) {
    const HRESULT hr = events->SetFieldBitmap(this, CPFID_TILE_IMAGE, bitmap);
    if (FAILED(hr)) Log("tileart: SetFieldBitmap failed hr=0x%08X", static_cast<unsigned>(hr));
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (events_ != nullptr) {
        const int older = art_index_ ^ 1;
        if (art_ring_[older] != nullptr) DeleteObject(art_ring_[older]);
        art_ring_[older] = bitmap;
        art_index_ = older;
      } else {
        DeleteObject(bitmap);
      }
    }
    last_art_state_ = state_number;
    last_art_seed_ = seed;
    last_art_tick_ = now;
    art_shown_ = true;
    if (changed) {
      Log("tileart: %ls -> state %d (mode %u)", hint.empty() ? u"?" : hint.c_str(), state_number, mode);
    }
  }
  events->Release();
}

// ---- the probe card ---------------------------------------------------------------------------

void PutPixel(std::uint32_t* pixels, std::int32_t size, std::int32_t x, std::int32_t y, Rgb8 colour) {
  if (pixels == nullptr || x < 0 || y < 0 || x >= size || y >= size) return;
  pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] = Pixel(colour);
}

HBITMAP DrawProbeCard(std::int32_t size, std::uint32_t frame) {
  std::uint32_t* px = nullptr;
  HBITMAP bitmap = platform::CreateDibSection32(size, size, &px);
  if (bitmap == nullptr || px == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    return nullptr;
  }
  const Rgb8 black{0, 0, 0};
  const Rgb8 white{255, 255, 255};
  const std::uint32_t fill = Pixel(HsvToRgb(static_cast<double>((static_cast<std::uint64_t>(frame) * 37) % 360),
                                            0.55, 0.85));
  std::fill(px, px + static_cast<std::size_t>(size) * static_cast<std::size_t>(size), fill);
  for (std::int32_t i = 0; i < size; ++i) {
    PutPixel(px, size, i, 0, white);
    PutPixel(px, size, i, size - 1, white);
    PutPixel(px, size, 0, i, white);
    PutPixel(px, size, size - 1, i, white);
  }
  const std::int32_t s16 = size / 16;
  const std::int32_t third = size / 3;
  for (std::int32_t l = 0; l < third; ++l) {
    for (std::int32_t m = 0; m < third; ++m) {
      if ((l % 2) == (m % 2)) PutPixel(px, size, s16 + m, s16 + l, black);
    }
  }
  const std::int32_t bar_top = s16 + third + size / 32;
  std::int32_t bar_x = s16;
  for (std::int32_t width = 1; width <= 4; ++width) {
    for (std::int32_t y = bar_top; y < bar_top + size / 8; ++y) {
      for (std::int32_t x = bar_x; x < bar_x + width; ++x) PutPixel(px, size, x, y, black);
    }
    bar_x += width + 4;
  }
  const std::int32_t squares = std::min(size / 64, 48);
  const std::int32_t sq_x = size - s16 - 8;
  for (std::int32_t k = 0; k < squares; ++k) {
    const std::int32_t sq_y = s16 + 12 * k;
    if (sq_y + 8 > size - 1) break;  // it would reach the bottom edge
    for (std::int32_t y = sq_y; y < sq_y + 8; ++y) {
      for (std::int32_t x = sq_x; x < sq_x + 8; ++x) PutPixel(px, size, x, y, white);
    }
  }
  const double counter_end = static_cast<double>(size) * static_cast<double>((frame % 16) + 1) / 16.0;
  for (std::int32_t y = size - size / 8; y <= size - 2; ++y) {
    for (std::int32_t x = 1; x < counter_end && x <= size - 2; ++x) PutPixel(px, size, x, y, black);
  }
  return bitmap;
}

TileProbeKnobs CTalvenorCredential::ReadTileProbeKnobs() const {
  return hooks_->tile_probe ? hooks_->tile_probe() : TileProbeKnobs{};
}

// ---- the probe thread ------------------------------------------------------------------------

bool CTalvenorCredential::ProbeThreadRunning() const {
  std::lock_guard<std::mutex> guard(probe_mu_);
  return probe_thread_ != nullptr && probe_thread_->is_alive();
}

void CTalvenorCredential::StartTileProbe() {
  std::lock_guard<std::mutex> guard(probe_mu_);
  if (probe_thread_ != nullptr) return;
  probe_stop_ = false;
  AddRef();  // the thread's own reference
  try {
    probe_thread_ = std::make_unique<core::NamedThread>("cp-tileprobe", [this] {
      DllThreadScope keep_loaded;
      RunLibraryThreadBody("cp-tileprobe", [this] { ProbeThreadBody(); });
      Release();  // the thread's own reference, on every way out; may be the last, the destructor then runs here
    });
  } catch (const std::system_error& e) {
    probe_thread_.reset();
    Log("tileprobe: CreateThread failed (%lu)", static_cast<unsigned long>(e.code().value()));
    Release();
    return;
  }
  Log("tileprobe: animation thread started (tid=%lu)", static_cast<unsigned long>(probe_thread_->tid()));
}

void CTalvenorCredential::StopTileProbe() {
  core::NamedThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(probe_mu_);
    if (probe_thread_ == nullptr) return;
    probe_stop_ = true;
    probe_cv_.notify_all();
    if (probe_thread_->tid() == core::current_tid()) {
      // The probe thread dropped the last reference: this destructor runs on
      // it, so it cannot wait for itself. It ends as soon as it returns.
      probe_thread_->detach();
      probe_thread_.reset();
      return;
    }
    thread = probe_thread_.get();
  }
  const std::uint64_t wait_ms = hooks_->probe_stop_wait_ms ? hooks_->probe_stop_wait_ms() : CRED_PROBE_STOP_WAIT_MS;
  if (!thread->join_for(std::chrono::milliseconds(wait_ms))) {
    Log("tileprobe: animation thread did not exit in 3 s - leaking its handle rather than freeing state it still "
        "holds");
    return;
  }
  std::lock_guard<std::mutex> guard(probe_mu_);
  probe_thread_.reset();
  Log("tileprobe: animation thread stopped after %ld frame(s)", static_cast<long>(probe_frame_.load()));
}

void CTalvenorCredential::ProbeThreadBody() {
  for (;;) {
    const TileProbeKnobs knobs = ReadTileProbeKnobs();
    const bool animate = knobs.enabled && knobs.period_ms != 0;
    const std::uint32_t wait_ms = animate ? knobs.period_ms : CRED_PROBE_IDLE_WAIT_MS;
    {
      std::unique_lock<std::mutex> lk(probe_mu_);
      if (probe_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [this] { return probe_stop_; })) break;
    }
    if (!animate) continue;
    const std::uint32_t frame = probe_frame_.fetch_add(1) + 1;
    HBITMAP card = DrawProbeCard(knobs.size, frame);
    if (card == nullptr) {
      Log("tileprobe: frame=%u size=%d -- CreateDIBSection FAILED (err=%lu)", frame, knobs.size,
          static_cast<unsigned long>(platform::ERROR_NOT_ENOUGH_MEMORY));
      continue;
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const HRESULT hr = events_ != nullptr ? events_->SetFieldBitmap(this, CPFID_TILE_IMAGE, card) : E_FAIL;
    Log("tileprobe: frame=%u size=%d selected=%d advised=%d SetFieldBitmap hr=0x%08X", frame, knobs.size,
        selected_.load() ? 1 : 0, events_ != nullptr ? 1 : 0, static_cast<unsigned>(hr));
    const int older = probe_index_ ^ 1;
    if (probe_ring_[older] != nullptr) DeleteObject(probe_ring_[older]);
    probe_ring_[older] = card;
    probe_index_ = older;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (HBITMAP& b : probe_ring_) {
      if (b != nullptr) DeleteObject(b);
      b = nullptr;
    }
  }
}

}  // namespace talvenor::provider
