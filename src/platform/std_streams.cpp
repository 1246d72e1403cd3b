/*
 * Writes text to file descriptors or memory and keeps the process's two replaceable output slots.
 * A print call looks up its slot, which is filled on first use, adds the newline and hands the
 * whole line to the stream; the stream checks the UTF-8 and then writes, escapes or refuses it.
 * One mutex guards the slots and each stream has its own, so a slow write does not hold up slot
 * lookups. The null-device binding works on raw descriptors and has to come before other files are
 * opened.
 */
#include "platform/std_streams.h"

#include "platform/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace talvenor::platform {

namespace {

// The buffer fits a backslash, the u, four digits and the NUL. Callers pass at most 0xDFFF, so
// four digits are enough.
void append_u_escape(std::string& out, unsigned code_point) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code_point);
  out += buf;
}

// write() may take only part of the bytes, so the loop goes on with the rest, and it retries after
// a signal. On an error the bytes already taken stay written. Empty input succeeds without
// touching the descriptor.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns whether invalid bytes are to be escaped; an unknown name throws instead of falling back
// to a mode.
bool parse_errors(std::string_view errors) {
  if (errors == "strict") return false;
  if (errors == "backslashreplace") return true;
  throw std::invalid_argument("unsupported error handler: " + std::string(errors));
}

// Ignores ASCII case, hyphens and underscores, so "UTF-8", "utf_8" and "Utf8" all match.
bool is_utf8_name(std::string_view encoding) {
  std::string lower;
  for (char c : encoding) {
    if (c == '-' || c == '_') continue;
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return lower == "utf8";
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string escape_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // A length of 0 means that no valid sequence starts at i. Each path below moves i forward by
    // at least one byte, so the loop ends.
    const std::size_t n = utf8::sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // A lone surrogate carried in its three-byte form: escape its code point.
    if (b0 == 0xED && i + 2 < bytes.size()) {
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
      // Second bytes A0 to BF are the ones that encode surrogates. If the three-byte form is cut
      // short or its last byte is no continuation, the bytes are escaped one at a time below.
      if (b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
        // For ED B2 80 this is 0xD000 | 0x32 << 6 | 0x00 = 0xDC80.
        append_u_escape(out, 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu));
        i += 3;
        continue;
      }
    }
    // Any other undecodable byte stands for the surrogate 0xDC00 + byte.
    append_u_escape(out, 0xDC00u + b0);
    ++i;
  }
  return out;
}

void TextStream::reconfigure(std::string_view, std::string_view) {
  throw std::logic_error("stream cannot be reconfigured");
}

FdTextStream::FdTextStream(int fd, std::string_view errors)
    : fd_(fd), backslashreplace_(parse_errors(errors)) {}

void FdTextStream::reconfigure(std::string_view encoding, std::string_view errors) {
  if (!is_utf8_name(encoding)) {
    throw std::invalid_argument("unsupported encoding: " + std::string(encoding));
  }
  // Both arguments are checked before the mode is stored, so a call that throws leaves the old
  // mode in force.
  const bool replace = parse_errors(errors);
  std::lock_guard lock(mutex_);
  backslashreplace_ = replace;
}

std::string FdTextStream::errors() const {
  std::lock_guard lock(mutex_);
  return backslashreplace_ ? "backslashreplace" : "strict";
}

bool FdTextStream::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Each call is judged by itself: a character split over two writes is invalid in both.
  if (is_valid_utf8(text)) return write_all(fd_, text);
  // Strict mode refuses the whole text before writing any of it.
  if (!backslashreplace_) return false;
  return write_all(fd_, escape_invalid_utf8(text));
}

bool MemoryTextStream::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  buffer_.append(text);
  return true;
}

std::string MemoryTextStream::contents() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

bool fd_is_open(int fd) {
  // Only EBADF means closed; any other failure of fcntl counts as open.
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

bool bind_closed_std_fds_to_null() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd_is_open(fd)) continue;
    // Every lower descriptor is open by now, so the lowest free number is fd.
    int got;
    do {
      got = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    // The numbers differ only if another thread opens or closes descriptors meanwhile. The null
    // device is then copied onto fd and the extra descriptor closed.
    if (got != fd) {
      const int rc = ::dup2(got, fd);
      ::close(got);
      if (rc < 0) return false;
    }
  }
  return true;
}

namespace {

struct Slots {
  std::mutex mutex;  // guards both slots
  // Separate from the pointers because an empty slot is a valid state and must not trigger a
  // second set-up.
  bool initialised = false;
  std::shared_ptr<TextStream> out;
  std::shared_ptr<TextStream> err;
};

Slots& slots() {
  static Slots* s = new Slots();  // never destroyed: written to until _exit
  return *s;
}

// The caller must hold s.mutex. Whether a descriptor is open is looked at once, on first use;
// opening or closing it later does not change the slot.
void initialise_locked(Slots& s) {
  if (s.initialised) return;
  s.initialised = true;
  if (fd_is_open(STDOUT_FILENO)) s.out = std::make_shared<FdTextStream>(STDOUT_FILENO);
  if (fd_is_open(STDERR_FILENO)) s.err = std::make_shared<FdTextStream>(STDERR_FILENO);
}

bool print_to(StdStreamName name, std::string_view line) {
  // This shared pointer keeps the stream alive through the write even if another thread replaces
  // the slot meanwhile.
  auto stream = std_stream(name);
  if (!stream) return true;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  // The newline goes out in the same write call as the line, so another thread's text cannot come
  // between them on this stream.
  text.push_back('\n');
  return stream->write(text);
}

}  // namespace

std::shared_ptr<TextStream> std_stream(StdStreamName name) {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  initialise_locked(s);
  return name == StdStreamName::Stdout ? s.out : s.err;
}

void set_std_stream(StdStreamName name, std::shared_ptr<TextStream> stream) {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  // Set-up has to come first; otherwise the next lookup would run it and overwrite the stream
  // stored here.
  initialise_locked(s);
  (name == StdStreamName::Stdout ? s.out : s.err) = std::move(stream);
}

bool print_stdout(std::string_view line) { return print_to(StdStreamName::Stdout, line); }
bool print_stderr(std::string_view line) { return print_to(StdStreamName::Stderr, line); }

}  // namespace talvenor::platform
