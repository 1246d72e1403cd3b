// Path texts by Windows' rules: variable expansion, file-name part and the
// normal form under which two spellings of one file compare equal.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/pytext.h"
#include "local/legacy_cp.h"

extern char** environ;

namespace talvenor::local::legacy_cp {

namespace {

bool is_var_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// Drive or UNC share, and the rest ("C:" | "\\server\share").
std::pair<std::string_view, std::string_view> splitdrive(std::string_view p) {
  if (p.size() >= 2) {
    std::string normp(p);
    for (char& c : normp)
      if (c == '/') c = '\\';
    if (normp.compare(0, 2, "\\\\") == 0) {
      const std::size_t start = core::pytext::upper(normp.substr(0, 8)) == "\\\\?\\UNC\\" ? 8 : 2;
      const std::size_t index = normp.find('\\', start);
      if (index == std::string::npos) return {p, {}};
      const std::size_t index2 = normp.find('\\', index + 1);
      if (index2 == std::string::npos) return {p, {}};
      return {p.substr(0, index2), p.substr(index2)};
    }
    if (normp[1] == ':') return {p.substr(0, 2), p.substr(2)};
  }
  return {{}, p};
}

bool is_absolute(std::string_view p) {
  auto [drive, rest] = splitdrive(p);
  // A UNC share or a rooted path (with or without a drive).
  if (drive.size() > 2) return true;
  return !rest.empty() && is_sep(rest.front());
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  const std::string wanted = core::pytext::upper(name);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || eq == *e) continue;
    if (core::pytext::upper(std::string_view(*e, static_cast<std::size_t>(eq - *e))) == wanted)
      return std::string(eq + 1);
  }
  return std::nullopt;
}

std::string expand_vars(std::string_view path, const EnvLookup& lookup) {
  if (path.find('$') == std::string_view::npos && path.find('%') == std::string_view::npos) return std::string(path);
  std::string res;
  std::size_t index = 0;
  while (index < path.size()) {
    const char c = path[index];
    if (c == '\'') {
      // Quoted text is copied, quotes included; an unclosed quote runs to the end.
      path = path.substr(index + 1);
      const std::size_t close = path.find('\'');
      if (close == std::string_view::npos) {
        res += c;
        res += path;
        index = path.size();
        continue;
      }
      res += c;
      res += path.substr(0, close + 1);
      index = close;
    } else if (c == '%') {
      if (path.substr(index + 1, 1) == "%") {
        res += c;
        index += 1;
      } else {
        path = path.substr(index + 1);
        const std::size_t close = path.find('%');
        if (close == std::string_view::npos) {
          res += '%';
          res += path;
          index = path.size();
          continue;
        }
        const std::string_view var = path.substr(0, close);
        auto value = lookup(var);
        res += value ? *value : "%" + std::string(var) + "%";
        index = close;
      }
    } else if (c == '$') {
      if (path.substr(index + 1, 1) == "$") {
        res += c;
        index += 1;
      } else if (path.substr(index + 1, 1) == "{") {
        path = path.substr(index + 2);
        const std::size_t close = path.find('}');
        if (close == std::string_view::npos) {
          res += "${";
          res += path;
          index = path.size();
          continue;
        }
        const std::string_view var = path.substr(0, close);
        auto value = lookup(var);
        res += value ? *value : "${" + std::string(var) + "}";
        index = close;
      } else {
        std::size_t end = index + 1;
        while (end < path.size() && is_var_char(path[end])) ++end;
        const std::string_view var = path.substr(index + 1, end - index - 1);
        auto value = lookup(var);
        res += value ? *value : "$" + std::string(var);
        index = end - 1;
      }
    } else {
      res += c;
    }
    index += 1;
  }
  return res;
}

std::string file_name_part(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string normpath(std::string_view text) {
  std::string path(text);
  for (char& c : path)
    if (c == '/') c = '\\';
  auto [drive, rest_view] = splitdrive(path);
  std::string prefix(drive);
  std::string rest(rest_view);
  if (!rest.empty() && rest.front() == '\\') {
    prefix += '\\';
    rest.erase(0, rest.find_first_not_of('\\') == std::string::npos ? rest.size() : rest.find_first_not_of('\\'));
  }
  std::vector<std::string> comps;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    comps.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  std::size_t k = 0;
  const bool rooted = !prefix.empty() && prefix.back() == '\\';
  while (k < comps.size()) {
    if (comps[k].empty() || comps[k] == ".") {
      comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (comps[k] == "..") {
      if (k > 0 && comps[k - 1] != "..") {
        comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(k - 1), comps.begin() + static_cast<std::ptrdiff_t>(k + 1));
        k -= 1;
      } else if (k == 0 && rooted) {
        comps.erase(comps.begin());
      } else {
        k += 1;
      }
    } else {
      k += 1;
    }
  }
  if (prefix.empty() && comps.empty()) comps.emplace_back(".");
  std::string out = prefix;
  for (std::size_t n = 0; n < comps.size(); ++n) {
    if (n) out += '\\';
    out += comps[n];
  }
  return out;
}

std::string normalise_for_compare(std::string_view path) {
  std::string absolute(path);
  // A drive-relative path ("C:x") stays as it is: there is no current folder
  // per drive to resolve it against.
  if (!is_absolute(path) && splitdrive(path).first.empty()) {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    absolute = cwd + "\\" + absolute;
  }
  std::string out = core::pytext::lower(normpath(absolute));
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !is_sep(out.back())) out += '/';
  out += name;
  return out;
}

}  // namespace talvenor::local::legacy_cp
