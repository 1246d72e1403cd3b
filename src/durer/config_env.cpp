// The env file reader (python-dotenv's syntax) and the environment sources.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/pytext.h"
#include "durer/config.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace talvenor::durer {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }
bool is_eol(char c) { return c == '\n' || c == '\r'; }

// Reads bindings with one cursor, pos_, which the helpers move forward; a failed attempt may leave
// it mid-line, and run puts it back. The text is only viewed, so it must outlive the parser, while
// the returned pairs own their strings.
class EnvFileParser {
 public:
  explicit EnvFileParser(std::string_view text) : s_(text) {}

  std::vector<std::pair<std::string, std::string>> run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos_ < s_.size()) {
      const std::size_t line_start = pos_;
      std::optional<std::pair<std::string, std::optional<std::string>>> binding = binding_at_line();
      if (!binding) {
        // An attempt may have crossed line ends, so a failure gives up just the line it started
        // on: for "\n# x\nA=1" the first attempt stops at "#", the blank line and the comment are
        // skipped one by one, and the third attempt yields A=1. The loop ends because skip_line
        // moves at least one character while text is left.
        pos_ = line_start;
        skip_line();
        continue;
      }
      if (binding->second) out.emplace_back(std::move(binding->first), std::move(*binding->second));
    }
    return out;
  }

 private:
  // One binding, or nullopt for a blank / comment / malformed line.
  std::optional<std::pair<std::string, std::optional<std::string>>> binding_at_line() {
    skip_ws_multiline();
    if (pos_ >= s_.size()) return std::nullopt;
    if (s_[pos_] == '#') return std::nullopt;
    if (s_.substr(pos_).starts_with("export ")) {
      pos_ += 7;
      skip_blanks();
    }
    std::optional<std::string> key = read_key();
    if (!key) return std::nullopt;
    skip_blanks();
    std::optional<std::string> value;
    if (pos_ < s_.size() && s_[pos_] == '=') {
      ++pos_;
      // Stays on the line, so in "A=\nB=1" the value of A is empty and B keeps its own binding.
      skip_blanks();
      value = read_value();
      if (!value) return std::nullopt;
    }
    if (!end_of_line()) return std::nullopt;
    return std::make_pair(std::move(*key), std::move(value));
  }

  std::optional<std::string> read_key() {
    // A name in single quotes may hold blanks, "=" or "#", and has no escapes. Without quotes the
    // name ends at the first of these, and an empty one makes the line malformed.
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      const std::size_t end = s_.find('\'', pos_ + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string key(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return key;
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '=' && s_[pos_] != '#' && !is_blank(s_[pos_]) &&
           !is_eol(s_[pos_]))
      ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<std::string> read_value() {
    if (pos_ >= s_.size() || is_eol(s_[pos_])) return std::string();
    const char q = s_[pos_];
    if (q == '\'' || q == '"') {
      std::string raw;
      std::size_t i = pos_ + 1;
      for (; i < s_.size(); ++i) {
        // A backslash pair is kept whole so that an escaped quote does not close the value. The
        // doubled backslash has to count too, or in "x\\" the second one would seem to escape the
        // closing quote. Line ends inside the quotes are kept, so a value may span lines.
        if (s_[i] == '\\' && i + 1 < s_.size() && (s_[i + 1] == q || s_[i + 1] == '\\')) {
          raw += s_[i];
          raw += s_[i + 1];
          ++i;
          continue;
        }
        if (s_[i] == q) break;
        raw += s_[i];
      }
      if (i >= s_.size()) return std::nullopt;  // no closing quote
      pos_ = i + 1;
      return q == '\'' ? decode_single(raw) : decode_double(raw);
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !is_eol(s_[pos_])) ++pos_;
    std::string part(s_.substr(start, pos_ - start));
    // " #" (any white space before "#") starts a comment after an unquoted value.
    for (std::size_t i = 0; i < part.size(); ++i) {
      // "x #c" gives "x", while "a#b" stays whole. A value that begins with "#" is kept, since the
      // blanks after "=" are already gone by then.
      if (part[i] == '#' && i > 0 && (is_blank(part[i - 1]))) {
        std::size_t cut = i;
        while (cut > 0 && is_blank(part[cut - 1])) --cut;
        part.resize(cut);
        break;
      }
    }
    while (!part.empty() && is_blank(part.back())) part.pop_back();
    return part;
  }

  static std::string decode_single(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Single quotes know only these two escapes; \n stays a backslash and an n.
      if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == '\'')) {
        out += raw[++i];
      } else {
        out += raw[i];
      }
    }
    return out;
  }

  static std::string decode_double(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        out += raw[i];
        continue;
      }
      const char c = raw[i + 1];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        // An unknown escape keeps its backslash, so \d stays two characters.
        default: out += '\\'; out += c; break;
      }
      ++i;
    }
    return out;
  }

  // After a binding: blanks, an optional comment, then the end of the line.
  bool end_of_line() {
    skip_blanks();
    // No blank is needed before "#" here, so a comment may touch a closing quote; other text, as
    // in A="x" y, voids the whole binding.
    if (pos_ < s_.size() && s_[pos_] == '#') {
      while (pos_ < s_.size() && !is_eol(s_[pos_])) ++pos_;
    }
    if (pos_ >= s_.size()) return true;
    if (!is_eol(s_[pos_])) return false;
    skip_line();
    return true;
  }

  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }
  void skip_ws_multiline() {
    while (pos_ < s_.size() && (is_blank(s_[pos_]) || is_eol(s_[pos_]))) ++pos_;
  }
  void skip_line() {
    while (pos_ < s_.size() && !is_eol(s_[pos_])) ++pos_;
    // In this order "\r\n" counts as one line end, as does a lone "\r" or "\n".
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Function-local statics are built on first use, so the overlay can be set while other files'
// globals are still being initialised. Hold this mutex for each access to overlay().
std::mutex& overlay_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string>& overlay() {
  static std::map<std::string, std::string> values;
  return values;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text) {
  // The parser views this copy, so it must live until run returns.
  const std::string clean = core::pytext::replace_invalid_utf8(text);
  return EnvFileParser(clean).run();
}

void set_environment_overlay(std::map<std::string, std::string> values) {
  std::lock_guard<std::mutex> lock(overlay_mutex());
  // Replaces the earlier overlay as a whole; a record get_settings has already built does not
  // change.
  overlay() = std::move(values);
}

SettingsSources process_sources() {
  SettingsSources sources;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    sources.environment.emplace_back(std::string(entry.substr(0, eq)),
                                     core::pytext::replace_invalid_utf8(entry.substr(eq + 1)));
  }
  {
    std::lock_guard<std::mutex> lock(overlay_mutex());
    for (const auto& [name, value] : overlay()) {
      const std::string lname = core::pytext::lower(name);
      bool present = false;
      // The scan also covers overlay entries just added, so of two overlay names that differ only
      // in case the first in map order stays. An empty environment value counts as present.
      for (const auto& [env_name, env_value] : sources.environment) {
        if (core::pytext::lower(env_name) == lname) {
          present = true;
          break;
        }
      }
      if (!present) sources.environment.emplace_back(name, value);
    }
  }
  std::string refusal;
  sources.env_file = read_env_file(".env", &refusal);
  // A service run as root from a folder another user can write must not take
  // trust (key-set URL, module path, keys) from a file that user planted.
  static std::atomic<bool> refusal_logged{false};
  // refusal is tested first, so a call without one does not use up the single warning.
  if (!refusal.empty() && !refusal_logged.exchange(true))
    core::logging::get_logger("durer.core.config").warning("Ignoring ./.env: %s", refusal);
  return sources;
}

std::optional<std::string> read_env_file(const char* path, std::string* refusal) {
  auto refuse = [&](std::string why) -> std::optional<std::string> {
    if (refusal) *refusal = std::move(why);
    return std::nullopt;
  };
  // Non-blocking, so a FIFO planted there cannot hold the start.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A missing file is a normal case and leaves refusal untouched, so nothing is logged.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP) return refuse("it is a symbolic link");
    return refuse(std::string("cannot open it: ") + std::strerror(errno));
  }
  // Closes the descriptor on each return below, refusals included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asks the open descriptor and not the path, so the checks and the reads concern the same file
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return refuse(std::string("cannot inspect it: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return refuse("owned by uid " + std::to_string(st.st_uid) + ", neither root nor this process's user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by group or others");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > MAX_ENV_FILE_BYTES)
    return refuse("larger than " + std::to_string(MAX_ENV_FILE_BYTES) + " bytes");
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::string("cannot read it: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // It may grow after the check: the bound holds on what is read.
    if (text.size() > MAX_ENV_FILE_BYTES)
      return refuse("larger than " + std::to_string(MAX_ENV_FILE_BYTES) + " bytes");
  }
  return text;
}

}  // namespace talvenor::durer
