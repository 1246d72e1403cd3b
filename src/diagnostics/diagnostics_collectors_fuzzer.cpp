// The first byte picks a section, the rest is its input: JSON of any shape
// as the pipeline state, the settings documents, a bridge entry's info and
// the recent events; any bytes as a proof token, as DER, as console output
// and as enrollment.json with the hive's ApiAuthToken. Each section answers
// a record (or its fallback) that dumps as valid JSON.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "bridge/bridge_service.h"
#include "core/json.h"
#include "diagnostics/diagnostics.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"

using namespace talvenor;
using diagnostics::Json;

namespace {

// Aborting makes libFuzzer record the input as a crash. Unlike `assert`, it also works in builds
// that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Dumps strictly: text that is not UTF-8 aborts.
void dumps(const Json& j) { check(!j.dump().empty()); }

// Input that does not parse becomes a JSON string, so every input gives a usable value. Invalid
// bytes are replaced first; otherwise the strict dump would abort on the harness's own data.
Json as_json(std::string_view text) {
  std::optional<Json> v = core::json::try_parse(text);
  return v ? std::move(*v) : Json(std::string(core::pytext::replace_invalid_utf8(text)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no section to pick.
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  diagnostics::DiagnosticsInputs in;
  // Remainders 0 to 6 have their own case, and 7 and 8 both go to the default, so enrollment gets
  // about twice the share of the others.
  switch (data[0] % 9) {
    case 0: {
      const Json state = as_json(input);
      diagnostics::HubView hub;
      hub.state_entry = [&state](const std::string& key) {
        // The key is checked first because `operator[]` on a const object requires it to exist.
        // State of any other shape answers null.
        return state.is_object() && state.contains(key) ? state[key] : Json();
      };
      const Json readers = diagnostics::_collect_readers(hub);
      const Json users = diagnostics::_collect_users(hub);
      check(readers["count"] == readers["connected"].size());
      check(users["sessions"] == users["logged_in"].size());
      dumps(readers);
      dumps(users);
      break;
    }
    case 1: {
      // One input feeds two documents, split in the middle: ten bytes give five to each.
      const std::size_t cut = input.size() / 2;
      const Json doc = as_json(input.substr(0, cut));
      const Json overrides = as_json(input.substr(cut));
      in.env.effective_settings = [&doc] { return doc; };
      in.env.local_overrides_state = [&overrides] { return overrides; };
      const Json out = diagnostics::_collect_settings(in);
      if (out.contains("machine_settings") && out["machine_settings"].contains("mqtt")) {
        // Whatever the input holds under this key, the report may show only the fixed word, never
        // the configured value.
        check(out["machine_settings"]["mqtt"] == "configured");
      }
      dumps(out);
      break;
    }
    case 2: {
      // Created once and kept for the life of the process, so later inputs do not pay for building
      // a service. Each run uses the same key, hence at most one record.
      static auto* service = new std::shared_ptr<bridge::BridgeService>(std::make_shared<bridge::BridgeService>());
      auto entry = std::make_shared<bridge::BridgeEntry>();
      entry->info = as_json(input);
      (*service)->connected_bridges.put("c1", entry);
      const Json out = diagnostics::_collect_bridges(*service);
      // The count is 0 when the info is non-empty but not an object, because the section then
      // falls back.
      check(out["count"].get<std::size_t>() <= 1);
      dumps(out);
      break;
    }
    case 3: {
      const Json events = as_json(input);
      diagnostics::HubView hub;
      // The lambda refers to `events`, which lives until the end of this case and so outlasts the
      // call.
      hub.recent_events = [&events] { return events; };
      in.hub = hub;
      dumps(diagnostics::_collect_recent_events(in));
      break;
    }
    case 4: {
      const std::string token(input);
      in.neighbours.discover_auth_capabilities = [] { return Json::object(); };
      in.neighbours.generate_auth_proofs = [&token](const std::string&, const std::string&, const Json&) {
        // The token is made valid UTF-8 here, so a failing dump points at the section and not at
        // this input.
        return Json::array({Json{{"cert_type", "self-signed"}, {"jwt", core::pytext::replace_invalid_utf8(token)}}});
      };
      const Json out = diagnostics::_collect_auth(in);
      // A token that cannot be decoded must still leave its proof in the list.
      check(out["proofs"].size() == 1);
      dumps(out);
      break;
    }
    case 5: {
      const Json info = diagnostics::_parse_cert_info(input);
      // The parser has two outcomes: a record with an error key, or one with exactly seven fields.
      check(info.contains("cert_parse_error") || info.size() == 7);
      dumps(info);
      // The text must end with the footer itself, with no newline after it, even for bytes that
      // are not a certificate.
      check(diagnostics::_der_to_pem(input).ends_with("-----END CERTIFICATE-----"));
      break;
    }
    case 6: {
      const std::string text = core::pytext::replace_invalid_utf8(input);
      const Json table = diagnostics::_parse_dsregcmd(text);
      // `get<std::string>` throws on any other type, and nothing here catches it, so this also
      // checks that every value is a string.
      for (const auto& [k, v] : table.items()) check(!k.empty() && !v.get<std::string>().empty());
      dumps(diagnostics::join_summary(table));
      const Json wlan = diagnostics::wlan_summary(text);
      check(wlan["per_user_profiles"].get<std::int64_t>() >= 0);
      dumps(wlan);
      break;
    }
    default: {
      static platform::TempRegistry* reg = new platform::TempRegistry();
      static const std::string dir = [] {
        // `mkdtemp` writes the final name into its argument, so this has to be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/diag_collectors_fuzz_XXXXXX";
        return std::string(::mkdtemp(tmpl));
      }();
      const std::size_t cut = input.size() / 2;
      // Truncating removes what the previous input left. The temporary stream closes at the end of
      // this statement, so the file is complete before the section reads it.
      std::ofstream(dir + "/enrollment.json", std::ios::binary | std::ios::trunc) << input.substr(0, cut);
      const std::string value(input.substr(cut));
      // The first byte picks a type from 0 to 12 and the rest is the data. The cast keeps the byte
      // non-negative: 0xFF gives 255 % 13 = 8.
      const std::uint32_t type = value.empty() ? 1 : static_cast<std::uint8_t>(value[0]) % 13;
      (*reg)->create_key(platform::HKLM, diagnostics::DURER_KEY);
      (*reg)->set_value(platform::HKLM, diagnostics::DURER_KEY, "ApiAuthToken",
                        platform::RegistryValue::raw(type, value.empty() ? value : value.substr(1)));
      in.env.program_data_dir = dir;
      in.env.registry = reg->shared();
      const Json out = diagnostics::_collect_enrollment(in);
      // All three parts must be present however broken the file or the registry value is.
      check(out.contains("adcs") && out.contains("state") && out.contains("bearer"));
      dumps(out);
      break;
    }
  }
  return 0;
}
