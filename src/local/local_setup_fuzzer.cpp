// JSON made from the input as the topology's arguments: a topology record or
// std::invalid_argument, never a crash or another error. Any text through the
// exclusion-list reader (as a REG_SZ value), the serial and MAC forms and the
// bridge-mode word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "local/hklm_fake.h"
#include "local/local_probes_signin.h"
#include "local/local_setup_topology.h"

using namespace talvenor::local;
using namespace talvenor::local::local_setup;

namespace {

// Splits at NUL bytes and keeps empty pieces: "a\0\0b" gives "a", "" and "b". The loop runs one
// step past the end to add the last piece, so the result has at least one element even for empty
// input, and the caller may use front().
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

// The input's JSON, or the text itself as a JSON string when it does not parse.
Record json_of(const std::string& text) {
  // With exceptions turned off, a parse error comes back as a discarded value.
  Record value = Record::parse(text, nullptr, false);
  return value.is_discarded() ? Record(text) : value;
}

void check_topology(const Record& doc) {
  // Stands in for missing members. It is declared before the lambda that returns references to it
  // and lives as long as they are used.
  const Record null_value;
  auto member = [&](const char* key) -> const Record& {
    if (!doc.is_object()) return null_value;
    auto it = doc.find(key);
    return it == doc.end() ? null_value : *it;
  };
  TopologyArgs args;
  args.present_serials = member("present");
  args.served_id = member("served");
  args.connected = member("connected");
  args.roster = member("roster");
  args.adverts = member("adverts");
  args.readers = member("readers");
  args.adverts_read = member("adverts_read");
  const Record names = member("names");
  // Whether a lookup fails depends only on the length of the address, so an input behaves the same
  // on each run. A 17-character address gets a null name or its entry in names, as 17 is not a
  // multiple of 3; a 12-character one without an entry throws.
  args.name_of = [&names](const std::string& mac) -> Record {
    if (names.is_object() && names.contains(mac)) return names[mac];
    if (mac.size() % 3 == 0) throw std::runtime_error("name lookup failed");
    return nullptr;
  };
  // Even lengths throw, and the empty address is among them.
  args.container_of = [](const std::string& mac) -> Record {
    if (mac.size() % 2 == 0) throw std::runtime_error("container lookup failed");
    return mac.empty() ? Record() : Record(mac + "-container");
  };
  // Only std::invalid_argument is an accepted refusal. Another exception type, including one that
  // escapes from the two lookups, leaves the function and ends the run as a finding.
  try {
    const Record topology = build_topology(member("bridges"), args);
    for (const char* key : {"bridges", "nearby", "orphan_readers", "notes"})
      if (!topology.contains(key) || !topology[key].is_array()) std::abort();
    (void)topology.dump();
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const auto texts = texts_of(data);
  check_topology(json_of(texts.front()));

  // Each piece goes in both as text and as JSON, because the two can differ: "12" stays a text in
  // the first calls and becomes a number in the second.
  for (const auto& text : texts) {
    (void)norm_serial(text);
    (void)norm_mac(text);
    const Record value = json_of(text);
    (void)norm_serial(value);
    (void)norm_mac(value);
    if (auto mode = bridge_mode(value)) {
      if (*mode != "both" && *mode != "smartcard" && *mode != "fido" && *mode != "off") std::abort();
    }

    auto hklm = std::make_shared<ScriptedHklm>();
    hklm->set_string(EXCLUDED, "ExcludedCredentialProviders", text);
    // Registers the whole piece as a ProgID, so that arbitrary text without a comma can also
    // resolve and the successful path is reached.
    hklm->set_string(std::string(CLASSES) + "\\" + text + "\\CLSID", "", "{F8A1793B-7873-4046-B2A7-1F318747F427}");
    Machine machine;
    machine.hklm = hklm;
    const Record excluded = excluded_providers(machine);
    if (!excluded["clsids"].is_array()) std::abort();
    // Whatever the list held, an entry that is returned has to be a well-formed CLSID.
    for (const auto& clsid : excluded["clsids"])
      if (!clsid.is_string() || !CLSID_RE(clsid.get<std::string>())) std::abort();
  }
  return 0;
}
