// Tile art: RenderTileArt for every drawn state at the three tile sizes, in
// drawn mode (1) and animated mode (2, cycling the 16 animation steps with the
// band fully grown). A tile redraws at most once per 125 ms frame; the goal is
// at most a tenth of that (12.5 ms) at 512 px.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "provider/tile_art.h"

namespace {

using talvenor::provider::RenderTileArt;
using talvenor::provider::TileArtState;

void BM_RenderTileArt(benchmark::State& state) {
  const auto size = static_cast<std::int32_t>(state.range(0));
  const auto art = static_cast<TileArtState>(state.range(1));
  const auto mode = static_cast<std::uint32_t>(state.range(2));
  // An avatar-like start: the drawing cost does not depend on what lies beneath.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 255);
  std::uint32_t step = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RenderTileArt(px.data(), size, art, step++ % 16, mode, 4));
    benchmark::ClobberMemory();
  }
  state.SetLabel("state " + std::to_string(state.range(1)) + (mode == 2 ? " animated" : " drawn"));
}

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t mode : {1, 2}) {
    for (int64_t art = 1; art <= 9; ++art) {
      for (int64_t size : {128, 192, 512}) b->Args({size, art, mode});
    }
  }
}

BENCHMARK(BM_RenderTileArt)->Apply(Args)->Unit(benchmark::kMicrosecond);

}  // namespace
