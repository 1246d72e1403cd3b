/*
 * Turns a settings document into the text of an export: readable JSON, one line of JSON, a
 * registry file, a Group Policy Preferences item, or one of two PowerShell scripts. `render` is
 * the way in: it checks format, target and note, cleans the document, squeezes it to one line and
 * hands that to the writer for the chosen format. Each writer does the quoting its own syntax
 * needs, so the value it stores is that same line. The format and target tables drive the checks,
 * and the rendered lines end in CRLF.
 */
#include "settings/settings_export.h"

#include "core/bytes.h"
#include "core/pytext.h"
#include "platform/utf8.h"
#include "settings/registry_settings.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace talvenor::settings::settings_export {

namespace pytext = core::pytext;

namespace {

// `machine_script` copies these lines and finds the ones to fill in by their text, so a line with
// %s that is reworded here has to be reworded there too; otherwise it goes out with the %s still
// in it. "@HERE@" is replaced by the assignment of the JSON to $json, which the lines below it
// use.
constexpr std::string_view kMachineScript[] = {
    "# Talvenor agent settings%s.",
    "#",
    "# Writes them to HKLM\\%s\\%s.",
    "# The agent notices within a minute; no restart is needed.",
    "# Run it as SYSTEM or as an administrator. It opens the 64-bit",
    "# registry itself, so a 32-bit PowerShell (Intune's default) is fine.",
    "# Exit code: 0 written and read back, 1 not written.",
    "# It takes no arguments; the script that adds the item to a GPO is",
    "# a different export (--format gpo).",
    "",
    "[CmdletBinding()]",
    "param()",
    "$ErrorActionPreference = 'Stop'",
    "@HERE@",
    "try {",
    "    $hklm = [Microsoft.Win32.RegistryKey]::OpenBaseKey(",
    "        [Microsoft.Win32.RegistryHive]::LocalMachine,",
    "        [Microsoft.Win32.RegistryView]::Registry64)",
    "    # CreateSubKey opens the key when it exists; it never empties it.",
    "    $key = $hklm.CreateSubKey('%s')",
    "    $key.SetValue('%s', $json,",
    "        [Microsoft.Win32.RegistryValueKind]::String)",
    "    $back = $key.GetValue('%s')",
    "    $key.Close()",
    "    if ($back -cne $json) { throw 'the value did not read back as written' }",
    "    Write-Output 'Talvenor agent settings written to HKLM\\%s\\%s.'",
    "    exit 0",
    "} catch {",
    "    Write-Output ('Talvenor agent settings NOT written: ' + $_.Exception.Message)",
    "    exit 1",
    "}",
};
// Filled in by `gpo_script`, which compares whole lines with ==, so a change to one of the four
// lines with %s must be matched there.
constexpr std::string_view kGpoScript[] = {
    "# Adds the Talvenor agent settings%s to a Group Policy object.",
    "#",
    "# The result is a Preferences registry item, the same as one made by",
    "# hand: Computer Configuration > Preferences > Windows Settings >",
    "# Registry, action Update, %s\\%s, REG_SZ.",
    "#",
    "# Run it on a domain controller or on a machine with the Group Policy",
    "# Management tools (RSAT), as somebody allowed to edit the GPO:",
    "#     .\\talvenor-gpo.ps1 -GpoName 'Talvenor Durer'",
    "# If the GPO already has a registry item for this value, it stops and",
    "# says so. -Replace then replaces EVERY item for this value in the",
    "# GPO's Computer Configuration, hand-made ones included: their",
    "# item-level targeting and Common-tab options are not carried over.",
    "# Keep the value in a GPO of its own, or edit hand-made items by hand.",
    "# Machines apply it at their next Group Policy refresh.",
    "",
    "param([Parameter(Mandatory = $true)][string] $GpoName, [switch] $Replace)",
    "$ErrorActionPreference = 'Stop'",
    "Import-Module GroupPolicy",
    "@HERE@",
    "$key = '%s'",
    "$name = '%s'",
    "$old = @(Get-GPPrefRegistryValue -Name $GpoName -Context Computer -Key $key -ValueName $name -ErrorAction SilentlyContinue)",
    "if ($old.Count -gt 0) {",
    "    if (-not $Replace) {",
    "        Write-Output (\"GPO '\" + $GpoName + \"' already has \" + $old.Count + ' registry item(s) for ' + $key + '\\' + $name + '.')",
    "        Write-Output ('Run again with -Replace to replace ALL of them ' + '(item-level targeting and Common-tab options are not carried ' + 'over), or edit the item by hand.')",
    "        exit 1",
    "    }",
    "    # Set-GPPrefRegistryValue only ever ADDS an item: drop the old ones.",
    "    Remove-GPPrefRegistryValue -Name $GpoName -Context Computer -Key $key -ValueName $name | Out-Null",
    "}",
    "try {",
    "    Set-GPPrefRegistryValue -Name $GpoName -Context Computer -Key $key -ValueName $name -Type String -Value $json -Action Update | Out-Null",
    "} catch {",
    "    if ($old.Count -gt 0) {",
    "        Write-Output ('The ' + $old.Count + ' earlier item(s) were removed, ' + 'but the new item was NOT added: ' + $_.Exception.Message)",
    "        Write-Output (\"GPO '\" + $GpoName + \"' now has no item for \" + $key + '\\' + $name + '. Run this script again (without -Replace).')",
    "    } else {",
    "        Write-Output ('The item was NOT added: ' + $_.Exception.Message)",
    "    }",
    "    exit 1",
    "}",
    "if ($old.Count -gt 0) {",
    "    Write-Output ('Replaced ' + $old.Count + ' earlier item(s).')",
    "}",
    "Write-Output (\"Added to GPO '\" + $GpoName + \"'. Machines apply it at their \" +",
    "    'next Group Policy refresh; gpupdate /force hurries one.')",
};

std::string_view value_name() { return registry_settings::VALUE_NAME; }

// UTF-8 to UTF-16LE (invalid bytes become U+FFFD).
std::string utf16le(std::string_view utf8) {
  const std::u32string cps = pytext::decode_surrogateescape(pytext::replace_invalid_utf8(utf8));
  std::string out;
  out.reserve(cps.size() * 2);
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (char32_t cp : cps) {
    // Code points above U+FFFF need a surrogate pair. U+1F600 gives v = 0xF600, so the units are
    // 0xD83D and 0xDE00, written low byte first as 3D D8 00 DE.
    if (cp >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(cp));
    }
  }
  return out;
}

// Goes on after the text it has put in, so a replacement that contains `from` is not replaced
// again: doubling the backslash in a\b gives a\\b and stops. `from` must not be empty, because an
// empty match would be found for ever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// `readable_json` leaves U+007F as it is where json.dumps escapes it. Every
// backslash of the dump starts an escape, so scanning escape by escape finds
// exactly the escapes of U+007F.
std::string unescape_delete(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text.compare(i, 6, "\\u007f") == 0) {
      out += '\x7f';
      i += 5;
    } else {
      out += text[i];
      out += text[i + 1];
      ++i;
    }
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

template <class Range>
std::string join_names(const Range& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item.first;
  }
  return out;
}

}  // namespace

// `render` accepts exactly the names listed here and ends with the gpo script for whatever its
// branches have not taken, so a new entry needs a branch of its own there.
const std::vector<Format>& FORMATS() {
  static const std::vector<Format> formats{
      {"json", ".json", "JSON document, readable (for --import, or to keep)"},
      {"line", ".txt", "One line of JSON (the Value data of a registry item)"},
      {"reg", ".reg", "Registry file (reg import /reg:64, or double-click)"},
      {"gpp", ".xml", "Group Policy Preferences item (paste into the Group Policy Management Editor)"},
      {"ps1", ".ps1", "PowerShell that writes the value (startup script, Intune, by hand)"},
      {"gpo", ".ps1", "PowerShell that adds the item to a GPO (GroupPolicy module)"},
  };
  return formats;
}

const std::vector<std::pair<std::string_view, std::string_view>>& TARGET_KEYS() {
  static const std::vector<std::pair<std::string_view, std::string_view>> keys{
      {POLICY, registry_settings::POLICY_KEY}, {MACHINE, registry_settings::LOCAL_KEY}};
  return keys;
}

const std::vector<std::pair<std::string_view, std::string_view>>& TARGET_TITLES() {
  static const std::vector<std::pair<std::string_view, std::string_view>> titles{
      {POLICY, "as Group Policy (wins over the machine's own settings and QDM)"},
      {MACHINE, "as the machine's own settings (like 'Save on this machine')"}};
  return titles;
}

// Looks at the end of the lower-cased path, so Out.REG gives "reg". The extension .ps1 stands for
// "ps1"; "gpo" shares it, so it cannot be told from a path and has to be asked for by name. A path
// with another ending gives no format, and the choice is left to the caller.
std::optional<std::string> format_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".json", "json"}, {".txt", "line"}, {".reg", "reg"}, {".xml", "gpp"}, {".ps1", "ps1"}};
  const std::string lowered = lower(path);
  for (const auto& [extension, name] : kByExtension)
    if (lowered.size() >= extension.size() &&
        lowered.compare(lowered.size() - extension.size(), extension.size(), extension) == 0)
      return std::string(name);
  return std::nullopt;
}

Json clean(const Json& document, settings_merge::Complaints* complaints) {
  const Json input = core::json::is_empty_value(document) ? Json::object() : document;
  return settings_merge::clean_document(input, "export", complaints);
}

std::string target_key(std::string_view target) {
  for (const auto& [name, key] : TARGET_KEYS())
    if (name == target) return std::string(key);
  throw std::out_of_range(pytext::repr_str(target));
}

std::string target_path(std::string_view target) {
  return "HKLM\\" + target_key(target) + "\\" + std::string(value_name());
}

// Sorted keys make the text the same whatever order the document was built in. Non-ASCII
// characters are escaped; U+007F is put back raw afterwards. The text ends in one LF, which
// `render` later turns into CRLF.
std::string readable_json(const Json& document) {
  pytext::DumpOptions options;
  options.ensure_ascii = true;
  options.sort_keys = true;
  options.indent = 2;
  return unescape_delete(pytext::dumps(document, options)) + "\n";
}

std::string reg_file(std::string_view line, std::string_view key) {
  // Backslashes are doubled before quotes are escaped. {"a":1} becomes {\"a\":1}; the other way
  // round, the backslashes just added would be doubled too and the quotes would end the value
  // early.
  const std::string escaped = replace_all(replace_all(std::string(line), "\\", "\\\\"), "\"", "\\\"");
  const std::string text = crlf_lines({
      "Windows Registry Editor Version 5.00",
      "",
      "[HKEY_LOCAL_MACHINE\\" + std::string(key) + "]",
      "\"" + std::string(value_name()) + "\"=\"" + escaped + "\"",
      "",
  });
  // FF FE is the byte order mark for the UTF-16LE text after it, the encoding of version 5.00
  // registry files.
  return std::string("\xFF\xFE", 2) + utf16le(text);
}

std::string attr(std::string_view text) {
  // The ampersand goes first; with the order reversed, the & of a fresh &lt; would be escaped
  // again, giving &amp;lt;. A single quote is left alone, because the item's attributes stand in
  // double quotes.
  std::string out = replace_all(std::string(text), "&", "&amp;");
  out = replace_all(std::move(out), ">", "&gt;");
  out = replace_all(std::move(out), "<", "&lt;");
  return replace_all(std::move(out), "\"", "&quot;");
}

// Escaping cannot help here: XML 1.0 has no way to write most control characters, not even as a
// reference. The first character that does not fit throws, reported by its code point, or by its
// byte offset when the bytes do not decode.
void check_xml_note(std::string_view note) {
  namespace utf8 = platform::utf8;
  for (std::size_t i = 0; i < note.size();) {
    const utf8::Decoded d = utf8::decode(note, i);
    if (!d.valid)
      throw std::invalid_argument(
          "the note cannot stand in the Group Policy Preferences item: it is not UTF-8 text (byte " +
          std::to_string(i) + ")");
    // The characters XML 1.0 allows (CR and LF are refused as line breaks anyway).
    const char32_t c = d.cp;
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!allowed)
      throw std::invalid_argument(
          pytext::format("the note cannot stand in the Group Policy Preferences item: it holds U+%04X",
                         static_cast<std::int64_t>(c)));
    i += d.len;
  }
}

std::string gpp_xml(std::string_view line, std::string_view key, std::string_view uid, std::string_view changed,
                    std::string_view note) {
  check_xml_note(note);
  static constexpr std::string_view kItem =
      "<Registry clsid=\"{9CD4B2F4-923D-47f5-A062-E897DD1DAD50}\" name=\"%(name)s\" status=\"%(name)s\" image=\"7\" "
      "changed=\"%(changed)s\" uid=\"%(uid)s\" bypassErrors=\"1\" desc=\"%(desc)s\"><Properties action=\"U\" "
      "displayDecimal=\"0\" default=\"0\" hive=\"HKEY_LOCAL_MACHINE\" key=\"%(key)s\" name=\"%(name)s\" "
      "type=\"REG_SZ\" value=\"%(value)s\"/></Registry>";
  // The template names its fields, so one value can fill several places: `name` stands in three.
  // The arguments all pass through `attr`; the value name does not, so VALUE_NAME has to stay free
  // of XML's special characters.
  const pytext::PyValue fill(pytext::PyDict{
      {"name", std::string(value_name())},
      {"changed", attr(changed)},
      {"uid", attr(uid)},
      {"key", attr(key)},
      {"value", attr(line)},
      {"desc", attr(note)},
  });
  const std::string item = pytext::percent_format(kItem, std::span<const pytext::PyValue>(&fill, 1));
  return crlf_lines({
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
      "<Collection clsid=\"{53B533F5-224C-47e3-B01B-CA3B3F3FF4BF}\" name=\"Talvenor Durer\">" + item +
          "</Collection>",
  });
}

// PowerShell expands nothing in a single-quoted here-string, so quotes, $ and backticks in the
// JSON need no escaping. It ends at a line that starts with '@, so `line` must be a single line.
// The two line breaks belong to the delimiters: $json holds exactly `line`.
std::string _here_string(std::string_view line) { return "@'\r\n" + std::string(line) + "\r\n'@"; }

void check_note(std::string_view note) {
  // The note lands in a comment line of a script run as SYSTEM: a line break
  // would turn the rest of it into code.
  static constexpr std::string_view kBreaks[] = {"\r", "\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (std::string_view brk : kBreaks)
    if (note.find(brk) != std::string_view::npos)
      throw std::invalid_argument(
          "the note must be one line; it holds a line break (CR, LF, U+0085, U+2028 or U+2029)");
}

std::string machine_script(std::string_view line, std::string_view key, std::string_view note) {
  check_note(note);
  // A note of "pilot" makes the first line read "# Talvenor agent settings, pilot."; without one
  // nothing is added. The note is an argument and not part of the format, so a % in it stays a %.
  const std::string filling = note.empty() ? std::string() : ", " + std::string(note);
  std::vector<std::string> lines;
  // The order of the tests matters: CreateSubKey('%s') also contains ('%s', the mark of the
  // SetValue and GetValue lines, so it is tested first. The other way round, the key would be
  // filled with the value name. The HKLM test takes two lines, one in the head comment and one in
  // the success message.
  for (std::string_view raw : kMachineScript) {
    if (raw == "@HERE@") {
      lines.push_back("$json = " + _here_string(line));
    } else if (raw == "# Talvenor agent settings%s.") {
      lines.push_back(pytext::format(raw, filling));
    } else if (raw.find("HKLM\\%s\\%s") != std::string_view::npos) {
      lines.push_back(pytext::format(raw, key, value_name()));
    } else if (raw.find("CreateSubKey('%s')") != std::string_view::npos) {
      lines.push_back(pytext::format(raw, key));
    } else if (raw.find("('%s'") != std::string_view::npos) {
      lines.push_back(pytext::format(raw, value_name()));
    } else {
      lines.emplace_back(raw);
    }
  }
  return crlf_lines(lines);
}

std::string gpo_script(std::string_view line, std::string_view key, std::string_view note) {
  check_note(note);
  const std::string filling = note.empty() ? std::string() : " (" + std::string(note) + ")";
  // The GroupPolicy cmdlets want the hive in the key path, whereas the other script opens the hive
  // itself and passes the bare key.
  const std::string key_path = "HKLM\\" + std::string(key);
  std::vector<std::string> lines;
  for (std::string_view raw : kGpoScript) {
    if (raw == "@HERE@") {
      lines.push_back("$json = " + _here_string(line));
    } else if (raw == "# Adds the Talvenor agent settings%s to a Group Policy object.") {
      lines.push_back(pytext::format(raw, filling));
    } else if (raw == "# Registry, action Update, %s\\%s, REG_SZ.") {
      lines.push_back(pytext::format(raw, key_path, value_name()));
    } else if (raw == "$key = '%s'") {
      lines.push_back(pytext::format(raw, key_path));
    } else if (raw == "$name = '%s'") {
      lines.push_back(pytext::format(raw, value_name()));
    } else {
      lines.emplace_back(raw);
    }
  }
  return crlf_lines(lines);
}

std::string render(std::string_view fmt, const Json& document, std::string_view target, const RenderOptions& options) {
  const auto& formats = FORMATS();
  if (std::none_of(formats.begin(), formats.end(), [&](const Format& f) { return f.name == fmt; })) {
    std::string names;
    for (const Format& f : formats) names += (names.empty() ? "" : ", ") + f.name;
    throw std::invalid_argument(pytext::format("unknown format %r; one of: %s", fmt, names));
  }
  const auto& targets = TARGET_KEYS();
  if (std::none_of(targets.begin(), targets.end(), [&](const auto& t) { return t.first == target; }))
    throw std::invalid_argument(pytext::format("unknown target %r; one of: %s", target, join_names(targets)));
  // A line break in the note is refused for every format, also for those that do not carry the
  // note, such as json.
  check_note(options.note);
  if (fmt == "gpp") check_xml_note(options.note);

  const Json cleaned = clean(document);
  const std::string line = registry_settings::one_line(cleaned);
  const std::string key = target_key(target);

  // Line breaks inside JSON strings are escapes in the dump, so the LFs replaced here are the
  // layout's own.
  if (fmt == "json") return replace_all(readable_json(cleaned), "\n", "\r\n");
  if (fmt == "line") return line + "\r\n";
  if (fmt == "reg") return reg_file(line, key);
  if (fmt == "gpp") {
    // `now` and `uid` can be set by the caller to get the same output each time. An empty `uid`
    // counts as not given; a new one is an upper-case UUID in braces.
    const auto now = options.now ? *options.now : std::chrono::system_clock::now();
    const std::string uid =
        options.uid && !options.uid->empty() ? *options.uid : "{" + upper(core::uuid4()) + "}";
    return gpp_xml(line, key, uid, utc_text(now), options.note);
  }
  // Windows PowerShell reads a script without a byte order mark in the ANSI code page, which would
  // garble a note with non-ASCII characters.
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (fmt == "ps1") return std::string(kBom) + machine_script(line, key, options.note);
  return std::string(kBom) + gpo_script(line, key, options.note);
}

}  // namespace talvenor::settings::settings_export
