/*
 * Finds the system's LANG setting and maps it to a Windows language identifier. Two files are
 * tried in order and then the environment; the first value that is not empty decides, even if its
 * language is not one of the mapped ones. Nothing is cached, so a changed file takes effect on the
 * next call.
 */
#include "platform/system_locale.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talvenor::platform::system_locale {

namespace {

// Upper limit on what is read from a locale file; text beyond it is ignored.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A first non-blank character was found, so a last one exists too and the length is at least 1.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file ends the read early and sets the stream's fail state, so the count of bytes read
  // decides, not the state.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::optional<std::string> lang_from_file_text(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
    // The equals sign is part of the comparison, which keeps LANGUAGE=sk from matching.
    if (line.substr(0, 5) != "LANG=") continue;
    std::string_view value = trim(line.substr(5));
    // The size check keeps a single quote character from being taken as both ends of a pair. An
    // empty assignment gives an empty string, which is not the same as no assignment.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
  }
  return found;
}

std::uint16_t langid_from_lang(std::string_view lang) {
  std::string code;
  for (char c : lang) {
    // Cuts at the first separator, so "sk_SK.UTF-8" gives "sk", while "skx_SK" gives "skx" and
    // falls through to English.
    if (c == '_' || c == '.' || c == '@' || c == '-') break;
    code += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (code == "sk") return LANGID_SLOVAK;
  if (code == "cs") return LANGID_CZECH;
  if (code == "uk") return LANGID_UKRAINIAN;
  return LANGID_ENGLISH_US;
}

LinuxSystemLocale::LinuxSystemLocale(LocaleSources sources) : sources_(std::move(sources)) {}

std::uint16_t LinuxSystemLocale::default_ui_language() {
  for (const auto& path : {sources_.default_locale, sources_.locale_conf}) {
    if (auto text = read_small_file(path)) {
      // An empty LANG is passed over like a missing one, so the next source gets its turn.
      if (auto lang = lang_from_file_text(*text); lang && !lang->empty()) return langid_from_lang(*lang);
    }
  }
  std::optional<std::string> env;
  // A supplied lookup replaces the process environment completely: if it returns nothing, the real
  // LANG is not consulted.
  if (sources_.getenv) {
    env = sources_.getenv("LANG");
  } else if (const char* v = std::getenv("LANG")) {
    env = std::string(v);
  }
  return langid_from_lang(env.value_or(""));
}

SystemLocale& system_locale() {
  static auto* layer = new LinuxSystemLocale();  // stateless; lives until the process ends
  return *layer;
}

}  // namespace talvenor::platform::system_locale
