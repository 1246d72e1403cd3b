// Any bytes as the key store file, with a sealer of the target's own: the
// store refuses the file as corrupt, or it opens and its rewrite reads back,
// in a second store, to the same map (the second rewrite is byte for byte
// the first).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "badgelink/agent/keystore_file.h"
#include "badgelink/protocol/errors.h"
#include "core/atomic_file.h"

using namespace talvenor;
using namespace talvenor::badgelink;

namespace {

// Seals by tagging: deterministic, so equal maps give equal files.
class TagSealer final : public platform::dpapi::DataProtection {
 public:
  std::string protect(std::string_view plain) override { return "FZ" + std::string(plain); }
  platform::dpapi::SecretBytes unprotect(std::string_view blob) override {
    if (!blob.starts_with("FZ")) throw platform::dpapi::DpapiBadBlob("not sealed here");
    return platform::dpapi::SecretBytes(blob.substr(2));
  }
};

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    auto d = base / ("keystore_file_fuzzer." + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Adds and removes a handle the file does not name, so the file is rewritten
// from the store's map alone.
std::string rewrite(FileKeyStore& store) {
  std::string fresh = "\x01new";
  while (store.exists(fresh)) fresh += "+";
  store.generate(fresh);
  store.remove(fresh);
  return core::read_file(store.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto sealer = std::make_shared<TagSealer>();
  const auto path = folder() / "keys.json";
  core::atomic_write(path, std::string_view(reinterpret_cast<const char*>(data), size));
  std::string first;
  try {
    FileKeyStore store(path, sealer);
    first = rewrite(store);
  } catch (const KeyStoreError& e) {
    if (std::string_view(e.what()) != "key store file is corrupt" || e.detail().empty()) std::abort();
    return 0;
  }
  FileKeyStore again(path, sealer);
  if (rewrite(again) != first) std::abort();
  return 0;
}
