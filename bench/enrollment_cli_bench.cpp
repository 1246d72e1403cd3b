// The enrollment command line's QR block: `qr_text_block` of a 70-character
// enrollment link (encode, module grid with its quiet zone, half-block text)
// against `QRcode_encodeString` of the same link alone, with the same version,
// level, mode and case.
#include <benchmark/benchmark.h>

#include <qrencode.h>

#include <string>

#include "ui/enrollment_cli.h"
#include "ui/enrollment_view.h"

namespace {

// A 70-character enrollment link, made as the view makes it.
const std::string& link() {
  static const std::string l =
      talvenor::ui::_enroll_url("https://qdm-enrollment.eu-west-12.corp.example.invalid/", "KB4M7QX2");
  return l;
}

void BM_QrTextBlock70(benchmark::State& state) {
  if (link().size() != 70) {
    state.SkipWithError("the link is not 70 characters");
    return;
  }
  std::size_t bytes = 0, lines = 0;
  for (auto _ : state) {
    const std::string block = talvenor::ui::enrollment_cli::qr_text_block(link());
    bytes = block.size();
    benchmark::DoNotOptimize(block.data());
  }
  const std::string block = talvenor::ui::enrollment_cli::qr_text_block(link());
  for (char c : block) lines += c == '\n';
  state.counters["block_bytes"] = static_cast<double>(bytes);
  state.counters["block_lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_QrTextBlock70)->Unit(benchmark::kMicrosecond);

void BM_QrEncodeStringAlone70(benchmark::State& state) {
  int version = 0;
  for (auto _ : state) {
    QRcode* code = QRcode_encodeString(link().c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
      state.SkipWithError("the encoder failed");
      return;
    }
    version = code->version;
    benchmark::DoNotOptimize(code->data);
    QRcode_free(code);
  }
  state.counters["version"] = version;
}
BENCHMARK(BM_QrEncodeStringAlone70)->Unit(benchmark::kMicrosecond);

}  // namespace
