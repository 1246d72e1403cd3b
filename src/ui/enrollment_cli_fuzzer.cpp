// The enrollment command line on hostile input. The first byte picks a road:
// (a) the rest, split at NUL bytes, as an argument list through the parser;
// (b) the rest, split at NUL bytes, as a view's fields through the document,
//     which must read back with the same members;
// (c) the rest as a link through the QR drawing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "ui/enrollment_cli.h"

namespace cli = talvenor::ui::enrollment_cli;

namespace {

std::vector<std::string> split(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= data.size(); ++i)
    if (i == data.size() || data[i] == '\0') {
      out.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

void args_road(const std::string& data) {
  const cli::Parsed p = cli::parse_options(split(data), "/def");
  if (p.options) {
    if (p.status != 0 || !p.out.empty() || !p.err.empty()) std::abort();
  } else if (p.status == 0) {
    if (p.out.empty() || !p.err.empty()) std::abort();
  } else if (p.status != 2 || p.err.rfind("usage: ", 0) != 0 || !p.out.empty()) {
    std::abort();
  }
}

std::filesystem::path& store_dir() {
  static auto* dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                               ("enrollment-cli-fuzz-" + std::to_string(::getpid())));
  return *dir;
}

// One plain-key store for the run, removed at exit.
const talvenor::cloud::KeyStore& store() {
  static const auto* ks = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(store_dir(), ec);
    });
    // Its cross-process lock too: the machine's pipe folder is the installed agent's.
    ::setenv("TALVENOR_PIPE_DIR", (store_dir() / "run").c_str(), 1);
    return new talvenor::cloud::KeyStore(store_dir(), /*force_plain_pem=*/true);
  }();
  return *ks;
}

void view_road(const std::string& data) {
  std::vector<std::string> f = split(data);
  f.resize(9);
  static const char* statuses[] = {"ready", "expired", "no_code", "never_ran", "rotation_pending", "enrolled"};
  talvenor::ui::View v;
  v.status = f[0].size() == 1 ? statuses[static_cast<unsigned char>(f[0][0]) % 6] : f[0];
  v.headline = f[1];
  v.detail = f[2];
  v.machine_id = f[3];
  v.org_id = f[4];
  v.pretty = f[5];
  v.url = f[6];
  v.fingerprint = f[7];
  if (f[8].size() == 8) {
    std::int64_t at = 0;
    for (char c : f[8]) at = static_cast<std::int64_t>(static_cast<std::uint64_t>(at) << 8 | static_cast<unsigned char>(c));
    v.expires_at = at;
  }
  const std::string text = cli::view_json_text(cli::view_json(store(), v, f[2], f[1]));
  if (text.empty() || text.back() != '\n') std::abort();
  for (unsigned char c : text)
    if (c >= 0x80) std::abort();
  const auto back = talvenor::core::json::try_parse(text);
  if (!back || !back->is_object() || back->size() != 11) std::abort();
  if ((*back)["expires_at"].is_null() != !v.expires_at) std::abort();
  if (v.expires_at && (*back)["expires_at"].get<std::int64_t>() != *v.expires_at) std::abort();
  if (((*back)["code"].is_null()) != (v.status != "ready")) std::abort();
}

void qr_road(const std::string& link) {
  if (link.empty() || link.find('\0') != std::string::npos) return;  // the encoder takes no empty text
  std::string block;
  try {
    block = cli::qr_text_block(link);
  } catch (const std::runtime_error&) {
    if (link.size() <= 2331) std::abort();  // 8-bit mode fits this much at level M
    return;
  }
  // Every line has the symbol's width in cells; there are (width + 1) / 2 lines.
  std::size_t lines = 0, cells = 0, width = 0;
  for (std::size_t i = 0; i < block.size();) {
    if (block[i] == '\n') {
      if (lines == 0) width = cells;
      if (cells != width) std::abort();
      ++lines;
      cells = 0;
      ++i;
      continue;
    }
    i += static_cast<unsigned char>(block[i]) == 0xC2 ? 2 : 3;
    ++cells;
  }
  if (cells != 0 || width < 23 || width % 2 == 0 || lines != (width + 1) / 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      args_road(rest);
      break;
    case 1:
      view_road(rest);
      break;
    default:
      qr_road(rest);
  }
  return 0;
}
