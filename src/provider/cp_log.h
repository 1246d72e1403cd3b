// The credential provider's own log: single text lines appended to plain
// files in the TalvenorDurer program-data folder (rule ProviderLog: PROGRAMDATA
// unless unset, empty or 260 characters or longer, else /var/lib).
//
//   talvenor_cp3.log   CpLog (empty tag) and CpDurerLog (tag " DURER")
//   talvenor_cp.log    one "DllGetClassObject called" line per class request
//   talvenor_pipe.log  the legacy bridge pipe client, with folding
//
// Line: "[HH:MM:SS.mmm PID=<pid><tag>] <message>\n", local time of day, at
// most 1023 bytes (a longer message is cut, never dropped). Each line opens
// the file (O_APPEND|O_CREAT|O_NOFOLLOW, mode 0600), writes once and closes,
// so lines of threads and processes never interleave; a missing folder is
// created (one level, mode 0700) and the line written. Above 8 MiB the file
// is renamed to "<file>.1", replacing an older one. Logging never fails its
// caller and never throws; the writer uses stack buffers only.
//
// Formats follow the Windows printf conventions the provider's messages are
// written in: "%s"/"%hs" narrow text, "%ls"/"%S" a char16_t string printed as
// UTF-8 (stopping at an unpaired surrogate, the line written up to there),
// "%lc" a char16_t; "l" marks a 32-bit value ("%lu" DWORD, "%ld" LONG,
// "%08lX"), "ll" 64-bit, "z" size_t, "h"/"hh" short and char; "%p", "%c",
// floating point, "*" widths and "%%" as usual. An unknown conversion ends
// the message there.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace talvenor::provider {

inline constexpr const char* CP_LOG_FILE_NAME = "talvenor_cp3.log";
inline constexpr const char* CP_DLL_LOAD_LOG_FILE_NAME = "talvenor_cp.log";
inline constexpr const char* CP_PIPE_LOG_FILE_NAME = "talvenor_pipe.log";
inline constexpr const char* CP_DURER_TAG = " DURER";

inline constexpr std::size_t CP_LOG_PATH_BYTES = 260;
inline constexpr std::size_t CP_LOG_LINE_BYTES = 1024;
inline constexpr std::size_t CP_LOG_FOLD_TEXT_BYTES = 512;
inline constexpr std::size_t CP_LOG_FOLD_SUMMARY_BYTES = 640;
inline constexpr std::uint64_t CP_LOG_ROTATE_BYTES = 0x800000;  // 8 MiB
inline constexpr std::uint64_t CP_LOG_FOLD_WINDOW_MS = 60000;

// One line to talvenor_cp3.log with an empty tag. 0 on success, negative when
// the prefix cannot be formatted (callers ignore it).
int CpLog(const char* format, ...);
int CpLogV(const char* format, va_list args);
// The same with the tag " DURER" (the agent pipe client's lines).
int CpDurerLog(const char* format, ...);
// One line with `tag` to the file at `path` (from CpLogPath).
int CpLogToFile(const char* path, const char* tag, const char* format, ...);
int CpLogToFileV(const char* path, const char* tag, const char* format, va_list args);

// "<root>/TalvenorDurer/<file_name>" into `buffer`, cut to size - 1 bytes;
// returns the buffer. "" (and a null buffer returned as is) when the buffer
// is null or size is 0. The environment is read at every call.
char* CpLogPath(char* buffer, std::size_t size, const char* file_name);

// State of one folded log: identical lines within 60 s of the last written
// one are counted instead of written; the next different line (or the same
// one after 60 s) is preceded by "<last>  (repeated N more times in Ss)".
struct CpRepeatFold {
  std::atomic<std::int32_t> lock{0};  // 0 free, 1 held (spin lock)
  char last[CP_LOG_FOLD_TEXT_BYTES] = {};
  std::uint32_t repeats = 0;
  std::uint64_t since = 0;  // tick of the last written line; 0: none
  // Millisecond tick source; null: the monotonic clock. Tests set it.
  std::uint64_t (*tick_ms)() = nullptr;
};

void CpLogFolded(const char* path, const char* tag, CpRepeatFold& fold, const char* format, ...);
// Writes the pending summary, if any, and forgets the last line.
void CpLogFlushFolded(const char* path, const char* tag, CpRepeatFold& fold);

// The formatter behind every log call (conventions above), exposed for the
// modules that build texts the same way. Writes at most size - 1 bytes and a
// terminating null; returns the bytes written, or -1 when a conversion failed
// (the text up to that point stays in the buffer, terminated).
int CpFormatV(char* buffer, std::size_t size, const char* format, va_list args);
int CpFormat(char* buffer, std::size_t size, const char* format, ...);

// Milliseconds of the monotonic clock (GetTickCount64's role).
std::uint64_t CpTickMs();

}  // namespace talvenor::provider
