// libFuzzer target over the log bundle's outside inputs. The first byte
// picks the case:
//   0: the console's reservation and PUT replies (status bytes and bodies)
//      through a fake session: a result, an upload error, or the decoding
//      and look-up failures; the PUT goes to a URL under the base;
//   1: any base and path through _join_url: the result starts with the base
//      without its trailing "/";
//   2: include words, one a line: every candidate lies inside the data
//      folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/json.h"
#include "core/logging.h"
#include "diagnostics/log_bundle.h"
#include "settings/qdm_gate.h"

namespace {

namespace fs = std::filesystem;
namespace lb = talvenor::diagnostics::log_bundle;
namespace http = talvenor::core::http;

class Quiet : public talvenor::core::logging::Handler {
 protected:
  void emit(const talvenor::core::logging::Record&) override {}
};

// Answers the reservation and the PUT from the input; pulls the PUT body
// through the reader as the HTTP client would.
class ScriptedSession : public http::Session {
 public:
  ScriptedSession() : http::Session(talvenor::settings::transport_guard()) {}
  http::Response request(std::string_view method, std::string_view url,
                         const http::RequestOptions& options) override {
    urls.emplace_back(url);
    http::Response r;
    if (method == "PUT") {
      if (!options.body_reader || !options.body_reader->read) std::abort();
      std::vector<char> block(http::BODY_READER_BLOCK_BYTES);
      std::uint64_t total = 0;
      while (std::size_t n = options.body_reader->read(block.data(), block.size())) total += n;
      if (total != options.body_reader->length) std::abort();
      r.status_code = put_status;
      r.content = put_body;
    } else {
      r.status_code = reserve_status;
      r.content = reserve_body;
    }
    return r;
  }
  int reserve_status = 201;
  int put_status = 200;
  std::string reserve_body, put_body;
  std::vector<std::string> urls;
};

struct World {
  World() {
    talvenor::core::logging::root_logger().add_handler(std::make_shared<Quiet>());
    char templ[] = "/tmp/talvenor-log-bundle-fuzz-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    dir = templ;
    zip = dir / "bundle.zip";
    std::ofstream(zip, std::ios::binary) << std::string(70'000, 'z');  // two blocks
    root = dir / "data";
    fs::create_directories(root / "local_db");
    fs::create_directories(root / "cp_incidents");
    fs::create_directories(root / "event_logs");
    for (const char* name : {"talvenor_durer.log", "a.log.1", "msi_install_attempts.json", "enrollment.json",
                             "crash_report_cache.json", "local_db/crash_report_cache.json",
                             "local_db/CRASH.db", "cp_incidents/i1.json", "event_logs/x.evtx"})
      std::ofstream(root / name) << "x";
    talvenor::settings::set_gate_for_testing(&gate);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, zip, root;
  talvenor::settings::QdmGate gate{talvenor::settings::QdmGate::Options{
      .read = [] { return talvenor::settings::CloudSyncState{true, "fuzz"}; }}};
};

World& world() {
  static World* w = new World;  // lives to the end of the process
  return *w;
}

std::string stripped_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

void replies(std::string_view in) {
  if (in.size() < 2) return;
  ScriptedSession session;
  const int statuses[] = {201, 200, 202, 204, 500, 404};
  session.reserve_status = statuses[static_cast<unsigned char>(in[0]) % 6];
  session.put_status = statuses[(static_cast<unsigned char>(in[1]) / 6 + 1) % 6];
  in.remove_prefix(2);
  const std::size_t cut = in.find('\xff');
  session.reserve_body = std::string(in.substr(0, cut));
  if (cut != std::string_view::npos) session.put_body = std::string(in.substr(cut + 1));
  const std::string base = "https://q.invalid/api/";
  try {
    const lb::Json result = lb::upload_bundle(base, world().zip, {}, {.request_session = &session});
    if (session.urls.size() != 2) std::abort();
    (void)result;
  } catch (const lb::LogBundleUploadError& e) {
    if (e.bundle_id && session.urls.size() != 2) std::abort();
  } catch (const http::JsonError&) {
  } catch (const nlohmann::json::exception&) {
  }
  for (const auto& u : session.urls)
    if (u.rfind(stripped_base(base) + "/", 0) != 0) std::abort();
}

void join(std::string_view in) {
  const std::size_t cut = in.find('\0');
  const std::string_view base = in.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  const std::string joined = lb::_join_url(base, path);
  if (joined.rfind(stripped_base(base), 0) != 0) std::abort();
  if (!stripped_base(base).empty() && joined.size() <= stripped_base(base).size()) std::abort();
}

void include_words(std::string_view in) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= in.size();) {
    const std::size_t end = std::min(in.find('\n', at), in.size());
    words.emplace_back(in.substr(at, end - at));
    at = end + 1;
  }
  const fs::path& root = world().root;
  for (const fs::path& p : lb::_candidate_files(words, root)) {
    const fs::path rel = p.lexically_normal().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: replies(in); break;
    case 1: join(in); break;
    default: include_words(in); break;
  }
  return 0;
}
