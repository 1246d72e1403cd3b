// Bytes as enrollment.json and as key files. A state that loads writes back
// to text that loads as the same record; key bytes either give a key or fail
// with an error, and a sealed file that does not open is set aside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "cloud/enrollment/enrollment_key_store.h"
#include "core/atomic_file.h"
#include "platform/dpapi_fake.h"

using namespace talvenor;

namespace {

struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("key-store-fuzz-" + std::to_string(::getpid()));
  platform::dpapi::TempMachineProtection dpapi;
  cloud::KeyStore store{dir};
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  World& w = world();

  try {
    cloud::EnrollmentState s = cloud::parse_state(bytes);
    if (cloud::parse_state(cloud::render_state(s)) != s) std::abort();
  } catch (const std::invalid_argument&) {
    // refused: the documented outcome
  }

  std::error_code ec;
  std::filesystem::remove(w.store.key_path_dpapi, ec);
  core::atomic_write(w.store.key_path_pem, bytes);
  try {
    if (auto pem = w.store._read_private(w.store.key_path_pem, w.store.key_path_dpapi)) {
      if (pem->view() != bytes) std::abort();
      (void)cloud::enrollment_lib::crypto::load_private_key_pem(pem->view());
    }
  } catch (const std::exception&) {
    // not a key: an error, never a crash
  }

  core::atomic_write(w.store.key_path_dpapi, bytes);
  try {
    auto opened = w.store._read_private(w.store.key_path_pem, w.store.key_path_dpapi);
    if (!opened && std::filesystem::exists(w.store.key_path_dpapi)) std::abort();
  } catch (const platform::dpapi::DpapiError&) {
    // a layer failure other than a foreign blob raises
  }
  return 0;
}
