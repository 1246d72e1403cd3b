// Standard output and error as text streams.
//
// Each stream is a slot that may be empty (a service without a console has no
// standard output) or replaced (tests put an in-memory buffer there). A stream
// over a file descriptor encodes UTF-8 and has an error mode:
//
//   "strict"           text that is not valid UTF-8 makes the write fail and
//                      nothing of it is written;
//   "backslashreplace" valid UTF-8 is written as is and every byte that cannot
//                      be decoded is written as the escape of the lone surrogate
//                      it stands for: byte 0x80 -> "\udc80". An encoded lone
//                      surrogate (ED A0..BF xx) is written as "\udXXX" of its
//                      code point.
//
// Writes never throw; a failed write returns false.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace talvenor::platform {

enum class StdStreamName { Stdout, Stderr };

// Python's "backslashreplace" over text decoded with "surrogateescape".
std::string escape_invalid_utf8(std::string_view bytes);
// True when `bytes` is valid UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

class TextStream {
 public:
  virtual ~TextStream() = default;
  // Writes `text`; false when the write failed (nothing is thrown).
  virtual bool write(std::string_view text) = 0;
  // Whether this stream offers reconfiguration at all.
  virtual bool can_reconfigure() const { return false; }
  // Switches encoding and error mode for later writes. Throws
  // std::invalid_argument for an encoding other than UTF-8 or an unknown
  // error mode, std::logic_error when the stream cannot be reconfigured.
  virtual void reconfigure(std::string_view encoding, std::string_view errors);
};

// A text stream over a file descriptor it does not own.
class FdTextStream final : public TextStream {
 public:
  explicit FdTextStream(int fd, std::string_view errors = "strict");
  bool write(std::string_view text) override;
  bool can_reconfigure() const override { return true; }
  void reconfigure(std::string_view encoding, std::string_view errors) override;
  std::string errors() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  mutable std::mutex mutex_;  // guards errors_ and keeps one write's bytes together
  bool backslashreplace_ = false;
};

// An in-memory stream without reconfiguration (writes are kept as given).
class MemoryTextStream final : public TextStream {
 public:
  bool write(std::string_view text) override;
  std::string contents() const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
};

// True when file descriptor `fd` is open.
bool fd_is_open(int fd);

// Opens the null device on each of descriptors 0, 1 and 2 that is closed
// (standard input read-only, the others write-only), so that no file opened
// later takes a standard stream's number and receives console output. The
// process's first step, before anything opens a file. False when the null
// device could not be opened; the remaining descriptors are then left closed.
bool bind_closed_std_fds_to_null() noexcept;

// The process's stream in that slot: on first use an FdTextStream over fd 1 or
// 2 when that descriptor is open (error mode "strict"), otherwise empty.
std::shared_ptr<TextStream> std_stream(StdStreamName name);
// Replaces the slot (nullptr makes the stream absent).
void set_std_stream(StdStreamName name, std::shared_ptr<TextStream> stream);

// print(): writes text + "\n" to the slot; an absent stream is skipped and
// counts as success; false only when a present stream failed.
bool print_stdout(std::string_view line);
bool print_stderr(std::string_view line);

}  // namespace talvenor::platform
