/*
 * Formats printf-style messages by Windows conventions and appends them as time-stamped lines to
 * log files, moving a file aside once it has grown past CP_LOG_ROTATE_BYTES. The logging calls end
 * in write_line, which builds the line on the stack, lets CpFormatV render the message behind the
 * prefix and hands the result to append_line for the open, the write and the size check.
 * CpLogFolded stands in front of that path and holds back repeats, using the state in the caller's
 * CpRepeatFold. Threads share that state under a spin lock, and g_rotate_mutex covers the rename.
 * A held-back count is written only by a later call that is not a repeat or by CpLogFlushFolded.
 */
#include "provider/cp_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log_file.h"
#include "platform/program_data.h"

namespace talvenor::provider {

namespace {

// Output of the formatter: a fixed buffer, cut silently when full.
struct Sink {
  char* buf;
  std::size_t cap;  // bytes usable for text (size - 1)
  std::size_t len = 0;

  // Keeps len <= cap whatever the input: with cap 9 and len 7, five bytes are cut to two, and
  // every later put copies nothing.
  void put(const char* s, std::size_t n) {
    const std::size_t room = cap - len;
    const std::size_t take = n < room ? n : room;
    std::memcpy(buf + len, s, take);
    len += take;
  }
  void put(char c) { put(&c, 1); }
  void pad(std::size_t n, char c) {
    while (n-- > 0 && len < cap) buf[len++] = c;
  }
  // Runs snprintf straight into the free space.
  template <typename T>
  void printf_one(const char* spec, T value) {
    // The size passed is the free space plus one, because cap leaves out the byte for the
    // terminator. snprintf returns the length it wanted, not what it wrote, so the advance is
    // limited to the free space: with cap 9, len 7 and a five-character result, len becomes 9.
    const int n = std::snprintf(buf + len, cap - len + 1, spec, value);
    if (n > 0) len += static_cast<std::size_t>(n) < cap - len ? static_cast<std::size_t>(n) : cap - len;
  }
};

// UTF-8 bytes of the code point starting at s[i]; 0 for an unpaired
// surrogate. `used` receives the char16_t units consumed.
std::size_t encode_utf16_at(const char16_t* s, std::size_t i, std::size_t limit, char out[4], std::size_t& used) {
  char32_t cp = s[i];
  used = 1;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // The second unit must lie below limit, so a precision that cuts a pair in half makes its
    // first unit count as unpaired.
    if (i + 1 >= limit || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return 0;
    // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
    // comes out below as F0 9F 98 80.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
    used = 2;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return 0;
  }
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// A wide string as UTF-8 with width and precision (in UTF-16 units, as the
// Windows formatter counts them). False at an unpaired surrogate, after
// writing what came before it.
bool put_wide(Sink& out, const char16_t* s, bool left, long width, long precision) {
  if (s == nullptr) s = u"(null)";
  std::size_t limit = std::char_traits<char16_t>::length(s);
  // Precision cuts the text in UTF-16 units before anything is encoded, so it never splits the
  // UTF-8 bytes of a character.
  if (precision >= 0 && static_cast<std::size_t>(precision) < limit) limit = static_cast<std::size_t>(precision);
  // Measure first so a right-aligned field can be padded before the text.
  std::size_t bytes = 0;
  bool ok = true;
  char enc[4];
  for (std::size_t i = 0, used = 0; i < limit; i += used) {
    const std::size_t n = encode_utf16_at(s, i, limit, enc, used);
    if (n == 0) {
      ok = false;
      break;
    }
    bytes += n;
  }
  const std::size_t fill = width > 0 && static_cast<std::size_t>(width) > bytes ? width - bytes : 0;
  if (!left) out.pad(fill, ' ');
  for (std::size_t i = 0, used = 0; i < limit; i += used) {
    const std::size_t n = encode_utf16_at(s, i, limit, enc, used);
    // The measuring pass stopped at this same unit, so the padding already written matches the
    // part of the text that was valid.
    if (n == 0) return false;
    out.put(enc, n);
  }
  if (left) out.pad(fill, ' ');
  return ok;
}

// The size prefix of a conversion, which decides how its argument is fetched. Long32 stands for l,
// w and I32 and reads 32 bits, as long has on Windows; a 64-bit value needs ll, I64, j, z, t or a
// bare I. With c and s, Long32 selects UTF-16 text instead.
enum class Length { None, Char, Short, Long32, LongLong, Size, PtrDiff, IntMax, LongDouble };

}  // namespace

// Walks the format once, copying plain text and handling one conversion at a time. Returns the
// number of bytes stored without the terminator; a result cut to fit is still a success. A null
// format or a conversion that cannot be done returns -1, yet the buffer is terminated and keeps
// everything written up to that point. Only a null buffer or a size of 0 leaves it untouched.
int CpFormatV(char* buffer, std::size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return -1;
  Sink out{buffer, size - 1};
  bool ok = format != nullptr;
  va_list ap;
  // Arguments are taken from a copy, so the caller's list is not advanced.
  va_copy(ap, args);
  for (const char* p = format; ok && *p != '\0';) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      const std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
      out.put(p, n);
      p += n;
      continue;
    }
    ++p;
    if (*p == '%') {
      out.put('%');
      ++p;
      continue;
    }
    // Rebuilt spec for snprintf: '%', flags, width, precision, C length, conversion.
    char spec[48];
    std::size_t sl = 0;
    spec[sl++] = '%';
    bool left = false;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
      // Wide text, wide characters and pointers are padded by hand without snprintf, so the
      // alignment is also kept outside the spec.
      if (*p == '-') left = true;
      if (sl < 8) spec[sl++] = *p;
      ++p;
    }
    long width = -1;
    if (*p == '*') {
      width = va_arg(ap, int);
      // As in C, a negative '*' width means left-aligned with its absolute value: -8 becomes the
      // flag '-' and width 8.
      if (width < 0) {
        left = true;
        spec[sl++] = '-';
        width = -width;
      }
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9') {
        // Digits stop accumulating at 100000 but are still consumed, so a very long number cannot
        // overflow: 123456789 stays at 123456 and is then lowered to kMaxField.
        if (width < 100000) width = width * 10 + (*p - '0');
        ++p;
      }
    }
    long precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(ap, int);
        if (precision < 0) precision = -1;  // as if none was given
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') {
          if (precision < 100000) precision = precision * 10 + (*p - '0');
          ++p;
        }
      }
    }
    // Nothing longer than a log line can be shown; this also keeps hostile
    // widths from making snprintf pad for gigabytes.
    constexpr long kMaxField = 4096;
    if (width > kMaxField) width = kMaxField;
    if (precision > kMaxField) precision = kMaxField;
    if (width >= 0) sl += static_cast<std::size_t>(std::snprintf(spec + sl, 12, "%ld", width));
    if (precision >= 0) sl += static_cast<std::size_t>(std::snprintf(spec + sl, 13, ".%ld", precision));
    Length length = Length::None;
    // Longer prefixes are tested before their first letter alone, or "hh" would be taken as "h"
    // and "I64" as a bare "I". The next character is read only after the previous one matched, so
    // the checks never run past the terminator.
    if (p[0] == 'h' && p[1] == 'h') {
      length = Length::Char;
      p += 2;
    } else if (p[0] == 'h') {
      length = Length::Short;
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = Length::LongLong;
      p += 2;
    } else if (p[0] == 'l' || p[0] == 'w') {
      length = Length::Long32;
      ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      length = Length::LongLong;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      length = Length::Long32;
      p += 3;
    } else if (p[0] == 'z' || p[0] == 'I') {
      length = Length::Size;
      ++p;
    } else if (p[0] == 't') {
      length = Length::PtrDiff;
      ++p;
    } else if (p[0] == 'j') {
      length = Length::IntMax;
      ++p;
    } else if (p[0] == 'L') {
      length = Length::LongDouble;
      ++p;
    }
    const char conv = *p;
    // The format ended inside a conversion: "100%" stores "100" and returns -1.
    if (conv == '\0') {
      ok = false;
      break;
    }
    ++p;
    // Completes the spec with the length that fits the type really passed to snprintf, which may
    // differ from the prefix in the format: "%I64d" becomes "%lld".
    auto finish = [&](const char* c_length) {
      std::size_t n = std::strlen(c_length);
      std::memcpy(spec + sl, c_length, n);
      spec[sl + n] = conv;
      spec[sl + n + 1] = '\0';
    };
    switch (conv) {
      case 'd':
      case 'i':
        switch (length) {
          case Length::LongLong:
          case Length::IntMax:
            finish("ll");
            out.printf_one(spec, static_cast<long long>(length == Length::IntMax ? va_arg(ap, std::intmax_t)
                                                                                  : va_arg(ap, long long)));
            break;
          case Length::Size:
          case Length::PtrDiff:
            finish("l");
            out.printf_one(spec, static_cast<long>(va_arg(ap, std::ptrdiff_t)));
            break;
          default: {
            // Variadic calls promote char and short to int, so an int is fetched and narrowed
            // afterwards: 200 with %hhd prints -56.
            int v = va_arg(ap, int);
            if (length == Length::Char) v = static_cast<signed char>(v);
            if (length == Length::Short) v = static_cast<short>(v);
            finish("");
            out.printf_one(spec, v);
          }
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        switch (length) {
          case Length::LongLong:
          case Length::IntMax:
            finish("ll");
            out.printf_one(spec, static_cast<unsigned long long>(length == Length::IntMax ? va_arg(ap, std::uintmax_t)
                                                                                          : va_arg(ap, unsigned long long)));
            break;
          case Length::Size:
          case Length::PtrDiff:
            finish("l");
            out.printf_one(spec, static_cast<unsigned long>(va_arg(ap, std::size_t)));
            break;
          default: {
            unsigned v = va_arg(ap, unsigned);
            if (length == Length::Char) v = static_cast<unsigned char>(v);
            if (length == Length::Short) v = static_cast<unsigned short>(v);
            finish("");
            out.printf_one(spec, v);
          }
        }
        break;
      case 'c':
      case 'C':
        if (length == Length::Long32 || conv == 'C') {
          const char16_t w = static_cast<char16_t>(va_arg(ap, int));
          char enc[4];
          std::size_t used = 0;
          // With a limit of one unit, either half of a surrogate pair fails. A letter such as
          // U+010D gives the two bytes C4 8D.
          const std::size_t n = encode_utf16_at(&w, 0, 1, enc, used);
          if (n == 0) {
            ok = false;
            break;
          }
          const std::size_t fill = width > 0 && static_cast<std::size_t>(width) > n ? width - n : 0;
          if (!left) out.pad(fill, ' ');
          out.put(enc, n);
          if (left) out.pad(fill, ' ');
        } else {
          finish("");
          out.printf_one(spec, va_arg(ap, int));
        }
        break;
      case 's':
      case 'S':
        if (length == Length::Long32 || (conv == 'S' && length != Length::Short)) {
          ok = put_wide(out, va_arg(ap, const char16_t*), left, width, precision);
        } else {
          const char* s = va_arg(ap, const char*);
          finish("");
          out.printf_one(spec, s != nullptr ? s : "(null)");
        }
        break;
      case 'p': {
        // Windows style: the address as 16 upper-case hex digits.
        char addr[20];
        // The digits are formatted apart from the spec, so of the flags only '-' has an effect
        // here; 0x1234 becomes 0000000000001234.
        std::snprintf(addr, sizeof addr, "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(va_arg(ap, void*)));
        const std::size_t n = std::strlen(addr);
        const std::size_t fill = width > 0 && static_cast<std::size_t>(width) > n ? width - n : 0;
        if (!left) out.pad(fill, ' ');
        out.put(addr, n);
        if (left) out.pad(fill, ' ');
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == Length::LongDouble) {
          finish("L");
          out.printf_one(spec, va_arg(ap, long double));
        } else {
          finish("");
          out.printf_one(spec, va_arg(ap, double));
        }
        break;
      default:  // includes %n: never written through
        // The argument of an unknown conversion has an unknown type, so the walk must stop:
        // skipping it would make all later arguments be read from the wrong place.
        ok = false;
        break;
    }
  }
  va_end(ap);
  // len never exceeds size - 1, so the terminator always fits.
  out.buf[out.len] = '\0';
  return ok ? static_cast<int>(out.len) : -1;
}

int CpFormat(char* buffer, std::size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = CpFormatV(buffer, size, format, ap);
  va_end(ap);
  return n;
}

// Monotonic milliseconds, meant for differences only: setting the wall clock does not move them. 2
// s and 345678901 ns give 2345.
std::uint64_t CpTickMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

char* CpLogPath(char* buffer, std::size_t size, const char* file_name) {
  if (buffer == nullptr || size == 0) return buffer;
  const std::string_view root = platform::provider_log_root();
  const std::string_view folder = platform::PROGRAM_DATA_FOLDER_NAME;
  // The two views need not be null-terminated, so their lengths are passed explicitly. A path too
  // long for the buffer is cut but still terminated.
  std::snprintf(buffer, size, "%.*s/%.*s/%s", static_cast<int>(root.size()), root.data(),
                static_cast<int>(folder.size()), folder.data(), file_name != nullptr ? file_name : "");
  return buffer;
}

namespace {

// Serialises the rotation rename inside this process, so two writers that
// both see an over-size file rename it once (a second rename would replace
// the ".1" just made with the fresh file and lose eight mebibytes).
std::mutex g_rotate_mutex;

int open_append(const char* path) { return core::open_log_for_append(path); }

void rotate_if_large(const char* path) {
  char rotated[CP_LOG_PATH_BYTES + 1];
  const int n = std::snprintf(rotated, sizeof rotated, "%s.1", path);
  // A cut name would send the rename to some other file, so a path that does not fit is not
  // rotated at all.
  if (n < 0 || static_cast<std::size_t>(n) > CP_LOG_PATH_BYTES) return;
  std::lock_guard lock(g_rotate_mutex);
  // Another writer of this process may have rotated since our write.
  struct stat st{};
  // The size is read again under the lock, which is what stops the second of two waiting writers.
  // lstat does not follow a symbolic link, so only a regular file at the path itself is renamed.
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= CP_LOG_ROTATE_BYTES) {
    return;
  }
  ::rename(path, rotated);  // failure: the file grows and the next line tries again
}

// Appends one finished line; every failure drops it silently.
void append_line(const char* path, const char* line, std::size_t length) {
  if (path == nullptr || path[0] == '\0') return;
  int fd = open_append(path);
  if (fd < 0) {
    // Only a missing path leads on to creating the folder and trying once more; errno has to be
    // read before another call can change it.
    if (errno != ENOENT) return;  // a link or a FIFO in the log's place stays unwritten
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return;
    const std::size_t folder_len = static_cast<std::size_t>(slash - path);
    // Rejects a file directly under the root, where the folder part is empty, and a folder that
    // would leave no room for its terminator.
    if (folder_len == 0 || folder_len >= CP_LOG_PATH_BYTES) return;
    char folder[CP_LOG_PATH_BYTES];
    std::memcpy(folder, path, folder_len);
    folder[folder_len] = '\0';
    ::mkdir(folder, 0700);  // one level only; an existing folder keeps its mode
    fd = open_append(path);
    if (fd < 0) return;
  }
  const ssize_t written = ::write(fd, line, length);
  struct stat st{};
  // The size is taken after the write and so includes this line. The line that crosses the limit
  // therefore still lands in the old file, and the next one starts a new file.
  const bool have_size = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (written > 0 && have_size && static_cast<std::uint64_t>(st.st_size) > CP_LOG_ROTATE_BYTES) rotate_if_large(path);
}

// Returns -1 only when the time or the prefix cannot be formatted; 0 does not mean that the line
// reached the disk, as append_line reports nothing. The tag goes directly behind the process
// number, inside the bracket: "[09:05:07.042 PID=1234] " when it is empty.
int write_line(const char* path, const char* tag, const char* format, va_list args) {
  char line[CP_LOG_LINE_BYTES];
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local{};
  if (::localtime_r(&now.tv_sec, &local) == nullptr) return -1;
  const int prefix = std::snprintf(line, sizeof line, "[%02d:%02d:%02d.%03d PID=%lu%s] ", local.tm_hour, local.tm_min,
                                   local.tm_sec, static_cast<int>(now.tv_nsec / 1000000),
                                   static_cast<unsigned long>(::getpid()), tag != nullptr ? tag : "");
  if (prefix < 0) return -1;
  // strlen gives what is really in the buffer, whereas snprintf returns the length it wanted,
  // which is larger when a long tag was cut.
  std::size_t used = std::strlen(line);
  // Room for the message: the line ends with a line feed and stays within
  // 1023 bytes; a message that does not fit is cut.
  if (used + 2 <= sizeof line) {
    // One byte less than the free space is offered, which keeps a place for the line feed. In a
    // 1024-byte buffer the text ends at 1022 bytes at most, the line feed makes 1023 and the
    // terminator takes the last byte.
    CpFormatV(line + used, sizeof line - used - 1, format, args);  // a failed conversion keeps what came before
    used = std::strlen(line);
  }
  // Applies when the prefix alone filled the buffer: its last character gives way to the line
  // feed.
  if (used + 1 >= sizeof line) used = sizeof line - 2;
  line[used++] = '\n';
  line[used] = '\0';
  append_line(path, line, used);
  return 0;
}

}  // namespace

int CpLogV(const char* format, va_list args) {
  char path[CP_LOG_PATH_BYTES];
  CpLogPath(path, sizeof path, CP_LOG_FILE_NAME);
  return write_line(path, "", format, args);
}

int CpLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = CpLogV(format, ap);
  va_end(ap);
  return rc;
}

// Writes to the same file as CpLog; only the tag in the prefix tells the lines apart.
int CpDurerLog(const char* format, ...) {
  char path[CP_LOG_PATH_BYTES];
  CpLogPath(path, sizeof path, CP_LOG_FILE_NAME);
  va_list ap;
  va_start(ap, format);
  const int rc = write_line(path, CP_DURER_TAG, format, ap);
  va_end(ap);
  return rc;
}

int CpLogToFileV(const char* path, const char* tag, const char* format, va_list args) {
  return write_line(path, tag, format, args);
}

int CpLogToFile(const char* path, const char* tag, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int rc = write_line(path, tag, format, ap);
  va_end(ap);
  return rc;
}

namespace {

// Holds the fold's spin lock for one scope. The lock is not recursive: taking it twice for the
// same fold on one thread would spin forever. The callers do only memory work under it and write
// to the file after release, so waiting stays short.
class FoldLock {
public:
  explicit FoldLock(CpRepeatFold& fold) : fold_(fold) {
    std::int32_t expected = 0;
    while (!fold_.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      // A failed exchange stores the value it found in expected; without this reset the next round
      // would compare with 1 and succeed while another thread holds the lock.
      expected = 0;
      std::this_thread::yield();
    }
  }
  ~FoldLock() { fold_.lock.exchange(0, std::memory_order_release); }
  FoldLock(const FoldLock&) = delete;
  FoldLock& operator=(const FoldLock&) = delete;

private:
  CpRepeatFold& fold_;
};

std::uint64_t fold_now(const CpRepeatFold& fold) { return fold.tick_ms != nullptr ? fold.tick_ms() : CpTickMs(); }

// Formats the summary of the swallowed repeats; called with the lock held.
void make_summary(const CpRepeatFold& fold, std::uint64_t now, char (&summary)[CP_LOG_FOLD_SUMMARY_BYTES]) {
  // The time is read before the lock is taken, so another thread may have stored a later since in
  // between; the elapsed time then counts as 0 instead of wrapping around.
  const std::uint64_t elapsed = now >= fold.since ? now - fold.since : 0;
  std::snprintf(summary, sizeof summary, "%s  (repeated %lu more times in %llus)", fold.last,
                static_cast<unsigned long>(fold.repeats), static_cast<unsigned long long>(elapsed / 1000));
}

}  // namespace

// Prints the first occurrence at once and only counts identical texts that follow within the
// window. Printed at 1000 ms, repeated at 2000 and 3000 inside the window and followed by another
// text at 8500, it adds "(repeated 2 more times in 7s)" before the new text. The time runs up to
// the new message, not to the last repeat.
void CpLogFolded(const char* path, const char* tag, CpRepeatFold& fold, const char* format, ...) {
  char text[CP_LOG_FOLD_TEXT_BYTES];
  va_list ap;
  va_start(ap, format);
  CpFormatV(text, sizeof text, format, ap);  // on failure the text so far stays
  va_end(ap);
  const std::uint64_t now = fold_now(fold);
  char summary[CP_LOG_FOLD_SUMMARY_BYTES];
  bool have_summary = false;
  {
    FoldLock lock(fold);
    // A since of 0 means that nothing is remembered. Repeats do not move since, so the window runs
    // from the printed line and a steady stream of one text still shows up again each time it
    // expires.
    const bool repeat = fold.since != 0 && std::strcmp(text, fold.last) == 0 && now - fold.since < CP_LOG_FOLD_WINDOW_MS;
    if (repeat) {
      ++fold.repeats;
      return;
    }
    if (fold.repeats > 0) {
      make_summary(fold, now, summary);
      have_summary = true;
    }
    std::snprintf(fold.last, sizeof fold.last, "%s", text);
    fold.repeats = 0;
    fold.since = now;
  }
  // The summary goes first because it belongs to the earlier text. Both are passed through "%s",
  // so a percent sign in them is not taken for a conversion.
  if (have_summary) CpLogToFile(path, tag, "%s", summary);
  CpLogToFile(path, tag, "%s", text);
}

// Writes the pending count, if there is one, and forgets the text, so the next message is printed
// even when it equals the last one. Without this call, repeats counted after the last printed line
// would never be reported.
void CpLogFlushFolded(const char* path, const char* tag, CpRepeatFold& fold) {
  const std::uint64_t now = fold_now(fold);
  char summary[CP_LOG_FOLD_SUMMARY_BYTES];
  bool have_summary = false;
  {
    FoldLock lock(fold);
    if (fold.repeats > 0) {
      make_summary(fold, now, summary);
      have_summary = true;
    }
    fold.repeats = 0;
    fold.since = 0;
    fold.last[0] = '\0';
  }
  if (have_summary) CpLogToFile(path, tag, "%s", summary);
}

}  // namespace talvenor::provider
