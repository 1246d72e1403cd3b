// Any bytes as one control pipe message: the session's decoding and
// handle_request over fake collaborators give a reply that parses and fits
// the limit; the same bytes as a reply give the client's object or a
// ControlError with one of its texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/logging.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "update/release_catalog.h"

namespace {

namespace cp = talvenor::local::control_pipe;
namespace cc = talvenor::local::control_client;
using Json = cp::Json;

// Feeds one byte string to the server's side and then to the client's side of the protocol, and
// aborts when a promise is broken, which the fuzzer reports as a crash. One server is built at the
// first input and kept, but never started, so no socket or session thread takes part. Its hooks
// answer from a Fakes object in memory, and since writes change that object, the answer to one
// input can depend on the inputs before it.
struct Fakes {
  Json layer = Json::object();
  int generation = 0;
  Json overlay = Json::object();
};

// Both statics are made on the first call. The hooks need no capture because they name the static
// `fakes` directly, which also outlives each call.
cp::ControlPipeServer& server() {
  static Fakes fakes;
  static std::unique_ptr<cp::ControlPipeServer> s = [] {
    talvenor::core::logging::root_logger().set_level(100);
    cp::Options o;
    o.durer_version = "1.0.0";
    o.reapply = [](const std::string&) {};
    o.bridge_snapshot = [] { return Json::array({Json{{"connection_id", "1"}}}); };
    o.topology = [] { return Json{{"bridges", Json::array()}}; };
    o.system_info = [] { return Json{{"windows", "x"}}; };
    o.release_lister = [](const Json& kind, const Json& channel, const Json&, const std::optional<std::string>&) {
      // The request steers the lister: "none" and "bad" throw the catalog's two exceptions, any
      // other kind is echoed back.
      if (kind == "none") throw talvenor::update::NothingPublished("nothing");
      if (kind == "bad") throw talvenor::update::CatalogError("refused");
      return Json{{"kind", kind}, {"channel", channel}, {"releases", Json::array()}};
    };
    o.enrollment = [] {
      cp::EnrollmentAccess a;
      a.status = [] { return Json{{"enrolled", false}}; };
      a.check_now = [](double wait) { return Json{{"completed", wait < 1}}; };
      a.request_fast = [](double seconds) { return Json{{"fast_until", seconds}}; };
      return std::optional<cp::EnrollmentAccess>(a);
    };
    o.pairings = [] { return Json::array(); };
    o.settings.qdm = [] { return fakes.layer; };
    o.settings.effective = [] { return fakes.layer; };
    o.settings.overrides_state = [] { return Json{{"generation", fakes.generation}}; };
    o.settings.set_overrides = [](const Json& doc, const std::string&) {
      // The generation rises only on a change. From the empty start, {} leaves it at 0, {"a": 1}
      // makes it 1 and the same document again leaves it at 1.
      if (doc != fakes.layer) {
        fakes.layer = doc;
        ++fakes.generation;
      }
      return Json{{"generation", fakes.generation}};
    };
    o.settings.registry_state = [] { return Json{{"local", {{"overlay", fakes.overlay}}}}; };
    o.settings.clean_document = [](const Json& doc, std::string_view) { return doc; };
    o.settings.write_local = [](const Json& doc, const std::string&) {
      fakes.overlay = doc;
      return talvenor::settings::registry_settings::WriteResult{true, "Saved on this machine."};
    };
    o.settings.knobs_read = [] { return Json{{"values", Json::object()}}; };
    o.settings.knobs_write = [](const Json& values, const std::string&) {
      talvenor::logon::cp_local_knobs::WriteResult r;
      // Two or more values give a result with an error, none or one a result without, so both ways
      // out of a knob write can be reached.
      if (values.size() > 1) r.errors.push_back("refused");
      return r;
    };
    return std::make_unique<cp::ControlPipeServer>(std::move(o));
  }();
  return *s;
}

// The first text goes on with a detail after the blank line, so only its beginning is compared;
// the second must match whole.
bool known_client_text(std::string_view text) {
  return text.rfind("The agent did not answer.\n\n", 0) == 0 || text == "The agent sent something unreadable.";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // As in the session, bytes that do not decode get a refusal and never reach handle_request.
  auto decoded = cp::decode_request(bytes);
  Json reply;
  if (auto* reason = std::get_if<std::string>(&decoded)) {
    reply = Json{{"ok", false}, {"error", "unreadable request: " + *reason}};
  } else {
    reply = server().handle_request(std::get<Json>(decoded), "PC\\fuzz");
  }
  const std::string encoded = cp::encode_reply(reply);
  // encode_reply replaces an oversized text by a short refusal, so nothing longer may come out
  // whatever the handler returned.
  if (encoded.size() > cp::MAX_MESSAGE) std::abort();
  auto parsed = talvenor::core::json::try_parse(encoded);
  if (!parsed || !parsed->is_object() || !parsed->contains("ok")) std::abort();

  try {
    const Json object = cc::decode_reply(bytes);
    if (!object.is_object()) std::abort();
  } catch (const cc::ControlError& e) {
    // These bytes stand for a reply that did arrive, so the error may carry neither a winerror nor
    // the unavailable mark. Other exception types are not caught and end the run.
    if (!known_client_text(e.what()) || e.winerror || e.unavailable) std::abort();
  }
  return 0;
}
