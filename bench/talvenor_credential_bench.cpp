// The badge tile's picture:
//   BM_PlainFill512          one colour into a 512 x 512 32-bit buffer (the floor)
//   BM_NewDibFill512         a new 512 x 512 bitmap, filled and freed
//   BM_DrawAvatar512/<state> the avatar at 512 px with the state's overlay (mode 2), a new bitmap each time
//   BM_ArtPass24/<dpi>/<phase>  one mode-2 art refresh pass over 24 advised tiles (480 dpi: 512 px,
//                            96 dpi: 192 px), every tile redrawing the animated state of that sign-in
//                            phase (the worker's budget is 125 ms per pass)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com.h"
#include "provider/talvenor_credential.h"
#include "provider/talvenor_provider.h"
#include "tests/fixtures/credential_signin.h"

namespace {

using namespace talvenor;
using provider::CTalvenorCredential;

void BM_PlainFill512(benchmark::State& state) {
  std::vector<std::uint32_t> pixels(512 * 512);
  std::uint32_t colour = 0xFF336699u;
  for (auto _ : state) {
    std::fill(pixels.begin(), pixels.end(), colour++);
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainFill512);

void BM_NewDibFill512(benchmark::State& state) {
  for (auto _ : state) {
    std::uint32_t* bits = nullptr;
    platform::HBITMAP b = platform::CreateDibSection32(512, 512, &bits);
    std::fill(bits, bits + 512 * 512, 0xFF336699u);
    benchmark::DoNotOptimize(bits);
    platform::DeleteObject(b);
  }
}
BENCHMARK(BM_NewDibFill512);

void BM_DrawAvatar512(benchmark::State& state) {
  const auto art_state = static_cast<std::int32_t>(state.range(0));
  std::uint32_t repeat = 0;
  for (auto _ : state) {
    platform::HBITMAP b = provider::DrawAvatar(0x9E3779B9u, 512, art_state, repeat++, 2, 4);
    benchmark::DoNotOptimize(b);
    platform::DeleteObject(b);
  }
}
BENCHMARK(BM_DrawAvatar512)->Arg(0)->Arg(1)->Arg(3)->Arg(5)->Arg(6)->Arg(7)->Arg(9);

void BM_ArtPass24(benchmark::State& state) {
  const auto dpi = static_cast<std::uint32_t>(state.range(0));
  const auto phase = static_cast<int>(state.range(1));
  auto hooks = std::make_shared<provider::CredentialHooks>();
  hooks->system_dpi = [dpi] { return dpi; };
  hooks->aad_phase_for = [phase](const std::u16string&) { return phase; };
  provider::testing_fixtures::StatusSink events;  // SetFieldBitmap is a no-op
  std::vector<CTalvenorCredential*> tiles;
  for (int i = 0; i < 24; ++i) {
    auto* tile = new CTalvenorCredential(hooks);
    const std::u16string id = u"hint-" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    tile->InitializeHint(platform::CPUS_LOGON, provider::s_rgCredProvFieldDescriptors, provider::s_rgFieldStatePairs,
                         id.c_str(), u"Badge", u"sub", u"Login", u"fido", 1000u + static_cast<std::uint32_t>(i) * 7919u,
                         nullptr);
    tile->Advise(&events);
    tiles.push_back(tile);
  }
  std::uint64_t now = 1000;
  for (auto _ : state) {
    now += 125;  // one period: every tile redraws
    for (CTalvenorCredential* tile : tiles) tile->UpdateTileArt(2, 0, 125, now);
  }
  for (CTalvenorCredential* tile : tiles) {
    tile->UnAdvise();
    tile->Release();
  }
}
BENCHMARK(BM_ArtPass24)->Args({480, 3})->Args({480, 1})->Args({480, 4})->Args({96, 3})->Args({96, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
