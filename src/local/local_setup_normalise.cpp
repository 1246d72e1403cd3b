/*
 * Reduces JSON values and texts to comparable serials and MAC addresses, and two bridge switches
 * to one mode word, following Python's rules for truth, str(), isalnum() and upper(). The Record
 * overloads turn a value into text through value_text and pass it to the text overloads, which do
 * the work. norm_mac builds on norm_serial and falls back to the original text when the serial is
 * not twelve characters long. Pure ASCII takes a short path of its own, which must give the same
 * result as the Unicode path.
 */
#include "local/local_setup_normalise.h"

#include <algorithm>

#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::local::local_setup {

namespace pytext = core::pytext;

namespace {

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t code_points(std::string_view valid_utf8) noexcept {
  // Continuation bytes are 10xxxxxx; every other byte starts a character.
  return static_cast<std::size_t>(std::count_if(valid_utf8.begin(), valid_utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

bool truthy(const Record& value) noexcept {
  switch (value.type()) {
    case Record::value_t::null: return false;
    // A boolean or number is read in its own stored type, so that a large unsigned value is not
    // squeezed into a signed one.
    case Record::value_t::boolean: return value.get<bool>();
    case Record::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Record::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN is true, as in Python.
    case Record::value_t::number_float: return !(value.get<double>() == 0.0);
    case Record::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Record::value_t::array:
    case Record::value_t::object: return !value.empty();
    case Record::value_t::binary: return !value.get_binary().empty();
    case Record::value_t::discarded: return false;
  }
  return false;
}

std::string value_text(const Record& value) {
  if (!truthy(value)) return {};
  // A string is returned as it is; str() would do the same, but inside a list it would add quotes.
  if (value.is_string()) return value.get<std::string>();
  return pytext::str(pytext::PyValue(value));
}

std::string norm_serial(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (const char c : text) {
      if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
      else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
  }
  // Invalid bytes decode to surrogates, which are not alphanumeric.
  for (const char32_t cp : pytext::decode_surrogateescape(text)) {
    if (pytext::is_alnum(cp)) platform::utf8::append(out, cp);
  }
  return pytext::upper(out);
}

std::string norm_serial(const Record& value) {
  if (value.is_string()) return norm_serial(std::string_view(value.get_ref<const std::string&>()));
  // The temporary text lives until the call returns, and the result is a string of its own, so the
  // view does not dangle.
  return norm_serial(std::string_view(value_text(value)));
}

std::string norm_mac(std::string_view text) {
  const std::string serial = norm_serial(text);
  if (code_points(serial) == 12) {
    std::string out;
    out.reserve(serial.size() + 5);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < serial.size(); ++i) {
      const bool starts_char = (static_cast<unsigned char>(serial[i]) & 0xC0) != 0x80;
      if (starts_char) {
        // A colon goes before the third, fifth and later odd characters, and only at the start of
        // a character, so a multi-byte letter is never cut. Twelve characters get five colons, the
        // extra room reserved above.
        if (chars > 0 && chars % 2 == 0) out.push_back(':');
        ++chars;
      }
      out.push_back(serial[i]);
    }
    return out;
  }
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // Works on the original text and not on the serial, so separators stay.
  return pytext::upper(text);
}

std::string norm_mac(const Record& value) {
  if (value.is_string()) return norm_mac(std::string_view(value.get_ref<const std::string&>()));
  return norm_mac(std::string_view(value_text(value)));
}

std::optional<std::string> bridge_mode(const Record& settings) {
  if (!settings.is_object()) return std::nullopt;
  static const Record null_value;
  const auto fido_it = settings.find("fido_bridge_enabled");
  const auto card_it = settings.find("smartcard_bridge_enabled");
  const Record& fido = fido_it == settings.end() ? null_value : *fido_it;
  const Record& card = card_it == settings.end() ? null_value : *card_it;
  // An explicit null counts as missing. One switch that holds a value is enough to go on, so false
  // beside a missing switch gives "off".
  if (fido.is_null() && card.is_null()) return std::nullopt;
  const bool f = truthy(fido);
  const bool s = truthy(card);
  if (f && s) return "both";
  if (s) return "smartcard";
  if (f) return "fido";
  return "off";
}

}  // namespace talvenor::local::local_setup
