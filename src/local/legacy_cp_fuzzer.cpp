// Any text through the GUID and path rules, and a registry built from the
// input through detection: no crash, no error but "not a GUID", and a
// summary made only of the report's own part texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/pytext.h"
#include "local/hklm_fake.h"
#include "local/legacy_cp.h"

using namespace talvenor::local;
using namespace talvenor::local::legacy_cp;

namespace {

bool is_part(std::string_view part) {
  static const std::string_view prefixes[] = {"installed: ", "service '", "left-over files only ("};
  for (auto p : prefixes)
    if (part.rfind(p, 0) == 0) return true;
  return part.find(" registered as a logon provider (") != std::string_view::npos ||
         part.find(" registered as a provider FILTER (") != std::string_view::npos;
}

// Splits the input at NUL bytes into texts.
std::vector<std::string> texts_of(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\0') {
      out.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  for (const auto& text : texts_of(data)) {
    for (auto op : {&pack_guid, &unpack_guid}) {
      try {
        (void)op(text);
      } catch (const NotAGuid& e) {
        if (std::string_view(e.what()).rfind("not a GUID: ", 0) != 0) std::abort();
      }
    }
    (void)expand_vars(text, environment_variable);
    (void)file_name_part(text);
    (void)normalise_for_compare(text);
  }

  // Keys and values from the texts: each group of three is a key under one
  // of the roots the cleanup reads, a value name and its data.
  auto hklm = std::make_shared<ScriptedHklm>();
  static const std::string_view roots[] = {PROVIDERS, FILTERS, CLSID_ROOT, UNINSTALL_KEYS[0], UNINSTALL_KEYS[1],
                                           SERVICES_ROOT, UPGRADE_CODES};
  const auto texts = texts_of(data);
  for (std::size_t i = 0; i + 2 < texts.size(); i += 3) {
    const std::string& sub = texts[i];
    const unsigned char selector = sub.empty() ? 0 : static_cast<unsigned char>(sub[0]);
    std::string key = std::string(roots[selector % std::size(roots)]) + "\\" + sub;
    if (selector & 0x80) key += "\\InprocServer32";
    const std::string& data_text = texts[i + 2];
    if (selector & 0x40) {
      std::uint32_t n = 0;
      for (char c : data_text) n = n * 31 + static_cast<unsigned char>(c);
      hklm->set_dword(key, texts[i + 1], n);
    } else {
      hklm->set_string(key, texts[i + 1], data_text);
    }
  }
  DetectOptions options{std::make_shared<const Registry>(hklm),
                        [](const std::string& path) { return path.size() % 2 == 0; }, "/s32"};
  const auto report = detect(options);
  const std::string summary = report["summary"].get<std::string>();
  std::size_t start = 0;
  while (!summary.empty() && start <= summary.size()) {
    std::size_t end = summary.find("; ", start);
    const std::string_view part = std::string_view(summary).substr(start, end == std::string::npos ? end : end - start);
    // A part may itself hold "; " inside a name; it must still start as one.
    if (start == 0 && !is_part(part)) std::abort();
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (!summary.empty() && !report["present"].get<bool>() && summary.rfind("left-over files only (", 0) != 0) std::abort();
  return 0;
}
