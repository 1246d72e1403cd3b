// Record helpers, generated names and the name display policy.
#include "logon/names/cp_badge_names.h"

#include <openssl/sha.h>

#include "core/json.h"
#include "core/pytext.h"
#include "logon/cp_l10n.h"
#include "platform/program_data.h"
#include "platform/utf8.h"

namespace talvenor::logon::cp_badge_names {

namespace pytext = core::pytext;

namespace {

std::string value_text(const Json& v) {
  if (!core::json::truthy(v)) return {};
  if (v.is_string()) return v.get<std::string>();
  try {
    return pytext::str(pytext::PyValue(v));
  } catch (...) {
    return {};
  }
}

bool is_ascii(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Python's str.split(): runs of Unicode white space separate words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const platform::utf8::Decoded d = platform::utf8::decode(text, i);
    const bool space = d.valid && pytext::is_space(d.cp);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The first character of a non-empty word (one code point, or one stray byte).
std::string_view first_char(std::string_view word) {
  if (word.empty()) return word;
  return word.substr(0, platform::utf8::decode(word, 0).len);
}

std::string replace_all(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

std::string first_and_initial(std::string_view first, std::string_view last) {
  std::string out(first);
  out += ' ';
  out += first_char(last);
  out += '.';
  return out;
}

// The text with its first character upper-cased as Python's str.upper does.
std::string capitalise_first(std::string_view word) {
  if (word.empty()) return {};
  const std::string_view head = first_char(word);
  std::string out = pytext::upper(head);
  out.append(word.substr(head.size()));
  return out;
}

}  // namespace

std::string _norm(std::string_view mac) {
  if (is_ascii(mac)) {
    std::string out(mac);
    for (char& c : out) {
      if (c == '-') c = ':';
      else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return pytext::upper(replace_all(mac, '-', ':'));
}

std::string _text_of(const Json& value) { return value_text(value); }

std::string _field_text(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  if (it == entry.end()) return {};
  return value_text(*it);
}

const Json* _credential_of(const Json& entry) noexcept {
  try {
    if (!entry.is_object()) return nullptr;
    const auto it = entry.find(_CREDENTIAL_FIELD);
    if (it == entry.end() || !it->is_object()) return nullptr;
    for (std::string_view key : {"display", "subtitle"}) {
      const auto v = it->find(key);
      if (v == it->end()) continue;
      if (v->is_string() ? !pytext::strip(v->get_ref<const std::string&>()).empty()
                         : !pytext::strip(value_text(*v)).empty()) {
        return &*it;
      }
    }
  } catch (...) {
    // Only an allocation failure gets here: the record then states nothing.
  }
  return nullptr;
}

bool _has_content(const Json& entry) noexcept {
  try {
    if (!entry.is_object() || entry.empty()) return false;
    for (std::string_view key : _CONTENT_FIELDS) {
      const auto it = entry.find(key);
      if (it == entry.end()) continue;
      // Texts are looked at in place; other values by their text form.
      if (it->is_string() ? !pytext::strip(it->get_ref<const std::string&>()).empty()
                          : !pytext::strip(value_text(*it)).empty()) {
        return true;
      }
    }
  } catch (...) {
    // As above: no content can be read.
  }
  return false;
}

bool _states_identity(const Json& data, bool known) noexcept {
  if (!data.is_object() || !known) return false;
  for (std::string_view key : _CONTENT_FIELDS) {
    if (data.contains(key)) return true;
  }
  return false;
}

std::string _default_path() {
  return (platform::join_program_data(platform::program_data_root(platform::ProgramDataRule::EitherCaseToDefault)) /
          "cp_badge_names.json")
      .string();
}

std::optional<NameSlots> _name_slots(std::string_view mac) {
  if (mac.empty()) return std::nullopt;
  std::string bytes = _norm(mac);
  if (!is_ascii(bytes)) {
    std::string ascii;
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
    }
    bytes = std::move(ascii);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  NameSlots slots;
  slots.adjective = digest[4] % 16;
  slots.feminine = (digest[5] & 1) != 0;
  slots.animal = digest[6] % 16;
  return slots;
}

std::string _name_in(const NameSlots& slots, std::string_view lang) {
  const auto adj = static_cast<std::size_t>(slots.adjective) % 16;
  const auto animal = static_cast<std::size_t>(slots.animal) % 16;
  std::string_view adjective;
  std::string_view word;
  if (lang == "sk") {
    word = slots.feminine ? _ANIMALS_F[animal] : _ANIMALS_M[animal];
    adjective = slots.feminine ? _ADJECTIVES[adj].feminine : _ADJECTIVES[adj].masculine;
  } else {
    const LanguageWords* words = _words_for(lang);
    if (words == nullptr) words = &_WORDS_L10N[0];
    const Animal& a = slots.feminine ? words->second[animal] : words->first[animal];
    word = a.word;
    adjective = a.gender == 'f' ? words->adjectives[adj].feminine : words->adjectives[adj].masculine;
  }
  std::string out = capitalise_first(adjective);
  out += ' ';
  out += word;
  return out;
}

std::string friendly_name_for(std::string_view mac, std::optional<std::string_view> lang) {
  const std::optional<NameSlots> slots = _name_slots(mac);
  if (!slots) return {};
  if (lang) return _name_in(*slots, *lang);
  return _name_in(*slots, cp_l10n::effective_language());
}

std::string abbreviate_person(std::string_view name) {
  const std::string spaced = replace_all(name, '\\', ' ');
  const std::vector<std::string_view> parts = split_words(spaced);
  if (parts.size() >= 2) return first_and_initial(parts.front(), parts.back());
  if (parts.empty()) return std::string(pytext::strip(name));
  const std::string_view word = parts.front();
  const std::string_view local = word.substr(0, word.find('@'));
  const std::string dotted = replace_all(replace_all(local, '.', ' '), '_', ' ');
  const std::vector<std::string_view> bits = split_words(dotted);
  if (bits.size() >= 2) return first_and_initial(bits.front(), bits.back());
  return std::string(local.empty() ? word : local);
}

Json apply_name_display(std::string_view policy, const Json& entry, std::string_view /*mac*/) {
  if (!entry.is_object() || entry.empty()) return entry;
  const std::string how = pytext::lower(pytext::strip(policy.empty() ? NAME_DISPLAY_FULL : policy));
  std::string display = _field_text(entry, "display");
  std::string subtitle = _field_text(entry, "subtitle");
  std::string sid = _field_text(entry, "sid");
  const std::string label = _field_text(entry, "badge_label");
  const std::string owner = _field_text(entry, "owner");
  if (how == NAME_DISPLAY_NONE) {
    display.clear();
    subtitle.clear();
  } else if (how == NAME_DISPLAY_BADGE_LABEL) {
    display = label;
    subtitle.clear();
  } else if (how == NAME_DISPLAY_FIRST_INITIAL) {
    if (!label.empty()) {
      subtitle = abbreviate_person(owner);
      display = label;
    } else {
      display = abbreviate_person(owner.empty() ? display : owner);
      subtitle.clear();
    }
  }
  Json out = Json::object();
  out["display"] = std::move(display);
  out["subtitle"] = std::move(subtitle);
  out["sid"] = std::move(sid);
  return out;
}

}  // namespace talvenor::logon::cp_badge_names
