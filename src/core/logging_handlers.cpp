// Stream and file handlers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "core/log_file.h"
#include "core/logging.h"
#include "platform/std_streams.h"

namespace talvenor::core::logging {
namespace {

// A formatted record plus its line feed, as valid UTF-8: bytes that do not
// decode are written as the escape of the lone surrogate they stand for
// ("\udc80"), the form the hardened standard streams use. Valid text (nearly
// every line) passes untouched.
std::string make_line(const Handler& h, const Record& record) {
  std::string line = h.format(record);
  if (!platform::is_valid_utf8(line)) line = platform::escape_invalid_utf8(line);
  line.push_back('\n');
  return line;
}

std::system_error errno_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

}  // namespace

// ---------------------------------------------------------------- stream

StreamHandler::StreamHandler(StdStream stream) : slot_(stream) {}

StreamHandler::StreamHandler(std::shared_ptr<platform::TextStream> stream)
    : fixed_(std::move(stream)) {}

void StreamHandler::emit(const Record& record) {
  std::shared_ptr<platform::TextStream> stream =
      fixed_ ? fixed_
             : platform::std_stream(slot_ == StdStream::Stdout ? platform::StdStreamName::Stdout
                                                               : platform::StdStreamName::Stderr);
  if (!stream) return;  // no console: nothing to write to
  std::string line = make_line(*this, record);
  if (!stream->write(line)) {
    throw std::runtime_error(slot_ == StdStream::Stdout && !fixed_ ? "write to standard output failed"
                                                                   : "write to stream failed");
  }
}

// ---------------------------------------------------------------- file

FileHandler::FileHandler(std::filesystem::path path) : path_(std::move(path)) { open_file(); }

FileHandler::~FileHandler() { close_file(); }

void FileHandler::open_file() {
  const int fd = open_log_for_append(path_);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) throw errno_error(err, "refusing log file '" + path_.string() + "': it is a symbolic link");
    if (err == ENXIO) throw errno_error(EPERM, "refusing log file '" + path_.string() + "': not a regular file");
    throw errno_error(err, "cannot open log file '" + path_.string() + "'");
  }
  fd_ = fd;
}

void FileHandler::close_file() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FileHandler::close() {
  std::lock_guard lock(emit_mutex_);
  close_file();
}

long long FileHandler::file_size() const {
  if (fd_ < 0) return -1;
  off_t end = ::lseek(fd_, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<long long>(end);
}

bool FileHandler::is_regular_file() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

void FileHandler::write_line(std::string_view line) {
  if (fd_ < 0) open_file();  // closed earlier: reopen, as an emit after close does
  std::size_t written = 0;
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // A line a full disk cut short goes again, so the count's line starts a line of its own.
      if (written > 0) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end >= static_cast<off_t>(written)) (void)::ftruncate(fd_, end - static_cast<off_t>(written));
      }
      throw errno_error(err, "cannot write log file '" + path_.string() + "'");
    }
    written += static_cast<std::size_t>(n);
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FileHandler::write_or_count(const Record& record, std::string_view line) {
  try {
    if (unwritten_ > 0) {
      // The gap goes into the file before the line that ends it.
      Record gap;
      gap.name = "logging";
      gap.level = WARNING;
      gap.levelname = level_name(WARNING);
      gap.message = std::to_string(unwritten_) + " records could not be written to this log (" + unwritten_error_ + ")";
      gap.created = std::chrono::system_clock::now();
      write_line(make_line(*this, gap));
    }
    write_line(line);
  } catch (const std::exception& e) {
    // A full disk fails every line: one report, then a count.
    if (unwritten_++ == 0) {
      unwritten_error_ = e.what();
      handle_error(record, unwritten_error_ + "; the lines it cannot take are counted until it takes one again");
    }
    return;
  }
  if (unwritten_ == 0) return;
  (void)write_fd(2, "Logging to '" + path_.string() + "' works again; " + std::to_string(unwritten_) +
                        " records could not be written\n");
  unwritten_ = 0;
  unwritten_error_.clear();
}

void FileHandler::emit(const Record& record) { write_or_count(record, make_line(*this, record)); }

// ---------------------------------------------------------------- rotating

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes,
                                         int backup_count)
    : FileHandler(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {}

void RotatingFileHandler::do_rollover() {
  std::lock_guard lock(emit_mutex_);
  rollover_locked();
}

void RotatingFileHandler::rollover_locked() {
  close_file();
  std::error_code first_error;
  if (backup_count_ > 0) {
    auto numbered = [&](int i) {
      std::filesystem::path p = path_;
      p += "." + std::to_string(i);
      return p;
    };
    // rename() replaces the target, so the oldest file goes as its successor
    // moves onto it.
    for (int i = backup_count_ - 1; i >= 1; --i) {
      std::filesystem::path src = numbered(i);
      if (::access(src.c_str(), F_OK) == 0 && ::rename(src.c_str(), numbered(i + 1).c_str()) != 0 &&
          !first_error) {
        first_error = std::error_code(errno, std::generic_category());
      }
    }
    if (::access(path_.c_str(), F_OK) == 0 && ::rename(path_.c_str(), numbered(1).c_str()) != 0 &&
        !first_error) {
      first_error = std::error_code(errno, std::generic_category());
    }
  }
  open_file();
  if (first_error) {
    throw std::system_error(first_error, "cannot rotate log file '" + path_.string() + "'");
  }
}

void RotatingFileHandler::emit(const Record& record) {
  std::string line = make_line(*this, record);
  if (max_bytes_ > 0 && fd_ < 0) {
    try {
      open_file();
    } catch (const std::exception&) {
      // The write below tries again, and reports or counts the failure.
    }
  }
  if (max_bytes_ > 0 && fd_ >= 0) {
    long long size = file_size();
    // Never rotate an empty file (a huge line goes whole into a fresh file
    // without pushing the oldest backup out for nothing), nor a device.
    if (size > 0 && static_cast<std::uint64_t>(size) + line.size() >= max_bytes_ &&
        is_regular_file()) {
      try {
        rollover_locked();
      } catch (const std::exception& e) {
        // Report it and keep the line: it goes to whichever file is open.
        handle_error(record, e.what());
      }
    }
  }
  write_or_count(record, line);
}

}  // namespace talvenor::core::logging
