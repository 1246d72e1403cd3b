/*
 * Carries out the --export and --import commands: each turns its outcome into printed lines and an
 * exit status of 0 or 1. Export takes settings from the machine layer or from the agent, cleans
 * them, renders them in the chosen format and puts the file in place through a temporary, so a
 * failure before the rename leaves an old file as it was. Import reads a bounded number of bytes,
 * decodes them to JSON and checks the document, then gives it to the agent, or writes it locally
 * when the agent's pipe does not exist. The lower functions throw and the two commands catch, so
 * messages for the user are put together in one place. The Deps arguments can replace the layer,
 * link, note and local writer.
 */
#include "ui/settings_files.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/pytext.h"
#include "platform/std_streams.h"
#include "platform/unique_fd.h"
#include "settings/settings_export.h"
#include "settings/settings_merge.h"
#include "ui/console_helpers.h"
#include "ui/settings_report.h"

namespace talvenor::ui::settings_files {

namespace pytext = core::pytext;
namespace exp = settings::settings_export;
namespace rs = settings::registry_settings;

namespace {

// The buffer starts zeroed and its last byte is withheld from gethostname, so the text is
// terminated even if a long name is cut. A failure gives an empty name.
std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void fail(const std::string& text) { console_helpers::_report(text, false); }

// Sorts the top-level keys so that the printed list does not depend on the order in the document:
// keys b and a give "a, b".
std::string sorted_sections(const LinkJson& document) {
  std::vector<std::string> names;
  for (auto it = document.begin(); it != document.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// Any word but "effective" reads as the saved settings, while _cli_export asks the agent for any
// word but "machine". The two agree only because source is one of these two words.
std::string wording(const std::string& source) {
  return source == "effective" ? "the settings in force on this machine" : "this machine's saved settings";
}

}  // namespace

// Takes host and time as arguments so the result can be fixed by the caller. A null state is
// allowed. The agent part is added only for a non-empty string at durer.version, so 4.2 there ends
// the note with ", agent 4.2".
std::string _export_note(const LinkJson* state, std::string_view host, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The stamp needs 20 characters and a terminator for a four-digit year, which fits in 32. It is
  // in UTC, so notes from different machines can be compared.
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M UTC", &tm);
  std::string agent;
  if (state && state->is_object()) {
    auto durer = state->find("durer");
    if (durer != state->end() && durer->is_object()) {
      auto version = durer->find("version");
      if (version != durer->end() && version->is_string() && !version->get<std::string>().empty())
        agent = ", agent " + version->get<std::string>();
    }
  }
  return pytext::format("exported from %s on %s%s", std::string(host), std::string(stamp), agent);
}

std::string _export_note(const LinkJson* state) {
  return _export_note(state, host_name(), std::chrono::system_clock::now());
}

namespace {

using Fd = platform::UniqueFd;

[[noreturn]] void file_error(const std::string& what, const std::filesystem::path& path, int err) {
  throw core::FileError(what, path, err);
}

// The folder of an absolute, normalised path, reached one folder at a time from the root
// without following a link: a link anywhere in the path is refused.
Fd open_folder_through_no_link(const std::filesystem::path& folder) {
  // O_PATH asks for no read permission on the folder. The handle serves as a base for openat,
  // fstatat and renameat, but it cannot be used for fsync.
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) file_error("cannot open", "/", errno);
  std::filesystem::path reached = "/";
  for (const auto& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    reached /= part;
    // Each step is opened relative to the handle before it, so a folder already passed cannot be
    // swapped for another by renaming. For /a/b the calls open the root, then a, then b.
    Fd next(::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) file_error("cannot open the folder", reached, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) file_error("cannot look at", reached, errno);
    // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, so the type has
    // to be checked before the next step.
    if (S_ISLNK(st.st_mode)) file_error("refusing to write through the link", reached, ELOOP);
    if (!S_ISDIR(st.st_mode)) file_error("not a folder", reached, ENOTDIR);
    dir = std::move(next);
  }
  return dir;
}

// Removes the temporary unless it was renamed into place.
struct Temporary {
  int dir = -1;
  int fd = -1;
  std::string name;
  bool renamed = false;
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!renamed && !name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
};

}  // namespace

// Either the complete new content appears under the name or an exception leaves. The temporary is
// filled, given the old mode and owner, flushed and closed before the rename, since from that
// moment readers see it.
void _write_file(const std::filesystem::path& given, std::string_view data) {
  // Dots are resolved by text alone, so /a/../b becomes /b without looking at a. A trailing slash
  // leaves an empty file name, which the next check refuses.
  const std::filesystem::path path = std::filesystem::absolute(given).lexically_normal();
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw FolderTargetError(pytext::format("%s is a folder; name a file", path.string()));
  }
  const Fd dir = open_folder_through_no_link(path.parent_path());
  struct stat old {};
  // Looks at the entry itself and not at a link's target. ENOENT is the one failure that is
  // acceptable, as it means a new file is to be made.
  const bool replacing = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replacing && errno != ENOENT) file_error("cannot look at", path, errno);
  if (replacing && S_ISDIR(old.st_mode)) {
    throw FolderTargetError(pytext::format("%s is a folder; name a file", path.string()));
  }
  // A link would be replaced by a plain file, or followed to where it points.
  if (replacing && S_ISLNK(old.st_mode)) file_error("refusing to write through the link", path, ELOOP);
  // Renaming over a pipe, socket or device would replace it with an ordinary file.
  if (replacing && !S_ISREG(old.st_mode)) file_error("refusing to replace what is not a plain file", path, EINVAL);

  Temporary temp;
  temp.dir = dir.get();
  std::random_device random;
  for (int attempt = 0; attempt < 16 && temp.fd < 0; ++attempt) {
    // The temporary sits in the target's own folder because a rename cannot cross file systems.
    // For out.json the name looks like .out.json.12345.tmp.
    const std::string candidate = "." + name + "." + std::to_string(random()) + ".tmp";
    // O_EXCL makes the call fail if the name exists, so nothing already there is opened or
    // overwritten. Only that failure leads to another of the 16 attempts. The mode 0666 is reduced
    // by the umask.
    temp.fd = ::openat(dir.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The name is stored only once the file has been created, so the destructor cannot delete an
    // entry that belongs to someone else.
    if (temp.fd >= 0) temp.name = candidate;
    if (temp.fd < 0 && errno != EEXIST) file_error("cannot create a temporary beside", path, errno);
  }
  if (temp.fd < 0) file_error("cannot create a temporary beside", path, EEXIST);
  // write may accept fewer bytes than offered, so the loop moves on by what was taken. Empty data
  // skips it and gives an empty file.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(temp.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) file_error("cannot write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  // A replaced file keeps its mode and owner.
  if (replacing) {
    // The owner is set before the mode because changing the owner can clear the set-user and
    // set-group bits, which the fchmod below then restores.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(temp.fd, old.st_uid, old.st_gid) != 0)
      file_error("cannot keep the owner of", path, errno);
    if (::fchmod(temp.fd, old.st_mode & 07777) != 0) file_error("cannot keep the mode of", path, errno);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing content.
  if (::fsync(temp.fd) != 0) file_error("cannot write", path, errno);
  // The descriptor is taken out of temp first, so the destructor does not close it a second time
  // even if close reports an error.
  const int written = std::exchange(temp.fd, -1);
  if (::close(written) != 0) file_error("cannot write", path, errno);
  if (::renameat(dir.get(), temp.name.c_str(), dir.get(), name.c_str()) != 0) file_error("cannot replace", path, errno);
  temp.renamed = true;
  // Flushes the folder so that the rename itself survives a crash. The folder is opened again
  // because its handle cannot be synced. Failure is ignored, as the file is already in place.
  if (const Fd sync(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync.get() >= 0) ::fsync(sync.get());
}

int _cli_export(const std::string& path_text, const std::optional<std::string>& fmt_given, const std::string& target,
                const std::string& source, const ExportDeps& deps) {
  const std::string path = std::filesystem::absolute(path_text).string();
  // An extension that is not recognised gives an empty format here. The caller is expected to have
  // settled the format already, and no message for it is produced below.
  const std::string fmt = fmt_given ? *fmt_given : exp::format_for_path(path).value_or("");

  LinkJson document = LinkJson::object();
  std::vector<std::string> complaints;
  std::optional<LinkJson> state;
  // The machine source is read directly and works without an agent. The other source needs a
  // running one, since only it can report what is in force.
  if (source == "machine") {
    const rs::LayerPtr layer = deps.machine_layer ? deps.machine_layer() : rs::layers(true).local;
    if (layer->error) {
      fail(pytext::format(
          "This machine's saved settings (HKLM\\%s\\%s) are refused by the agent itself, so they are not exported: %s",
          std::string(rs::LOCAL_KEY), std::string(rs::VALUE_NAME), *layer->error));
      return 1;
    }
    document = layer->overlay;
    complaints = layer->complaints;
  } else {
    std::shared_ptr<ControlLink> link = deps.make_link ? deps.make_link() : std::make_shared<PipeControlLink>();
    try {
      state = link->get_state();
    } catch (const ControlError& e) {
      fail(e.what());
      return 1;
    }
    // A reply without an object under "effective" leaves the document empty, which ends in the
    // "Nothing to export" message and not in an empty file.
    if (auto it = state->find("effective"); it != state->end() && it->is_object()) document = *it;
    if (auto it = state->find("qdm_complaints"); it != state->end() && it->is_array())
      for (const auto& c : *it) complaints.push_back(c.is_string() ? c.get<std::string>() : pytext::dumps(c));
  }

  const LinkJson cleaned = exp::clean(document, &complaints);
  // The test is on the cleaned copy, so a document in which nothing survives cleaning writes no
  // file either.
  if (cleaned.empty()) {
    fail(pytext::format("Nothing to export: %s state nothing. Set the machine up first (the settings window's Setup "
                        "tab, or --import), or export --from effective.",
                        wording(source)));
    return 1;
  }

  exp::RenderOptions options;
  // Points into the optional above and is null for the machine source, so that note names no
  // agent.
  const LinkJson* note_state = state ? &*state : nullptr;
  options.note = deps.note ? deps.note(note_state) : _export_note(note_state);
  try {
    _write_file(path, exp::render(fmt, cleaned, target, options));
  } catch (const FolderTargetError& e) {
    fail(pytext::format("Could not write %s: %s", path, std::string(e.what())));
    return 1;
  } catch (const core::FileError& e) {
    fail(pytext::format("Could not write %s: %s", path, std::string(e.what())));
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    fail(pytext::format("Could not write %s: %s", path, std::string(e.what())));
    return 1;
  }

  platform::print_stdout(pytext::format("Wrote %s", path));
  for (const auto& f : exp::FORMATS())
    if (f.name == fmt) platform::print_stdout(pytext::format("  %s", f.title));
  platform::print_stdout(pytext::format("  %s: %s", wording(source), sorted_sections(cleaned)));
  if (fmt != "json") platform::print_stdout(pytext::format("  lands in %s", exp::target_path(target)));
  // Items left out are listed but do not change the status: the file was written, so the result is
  // still 0.
  for (const auto& c : complaints) settings_report::_print_safely(pytext::format("  left out: %s", c));
  return 0;
}

// Expects the byte order mark to be removed already. Odd lengths and unpaired surrogates throw, so
// the result is valid UTF-8.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2) throw FileValueError("'utf-16' codec can't decode: truncated data");
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate at the very end gets 0 as its partner, which lies outside the low range
      // and so fails like any other bad pair.
      const char32_t low = i + 2 < bytes.size() ? unit(i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) throw FileValueError("'utf-16' codec can't decode: illegal UTF-16 surrogate");
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // written below as F0 9F 98 80.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      // Steps over the low half, which would otherwise be met next and refused as unpaired.
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      throw FileValueError("'utf-16' codec can't decode: illegal encoding");
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes take 4, 6 and 6 bits: 20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

namespace {

// Waits until `fd` has data, an end or an error; false after `wait`.
bool wait_readable(int fd, std::chrono::milliseconds wait) {
  using clock = std::chrono::steady_clock;
  // The deadline is set once, so signals that interrupt poll shorten the next wait and do not
  // start it afresh.
  const auto deadline = clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait without end, so time already used up is passed as 0,
    // which still checks once.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    // Ends and errors count as readable too. The read that follows tells them apart.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw FileReadError(std::strerror(errno));
  }
}

// Whole seconds are printed as seconds and other spans in milliseconds: 2000 gives "2 seconds",
// 1500 gives "1500 ms".
std::string waited_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms % 1000 == 0) return pytext::format("nothing to read after %d seconds", static_cast<long long>(ms / 1000));
  return pytext::format("nothing to read after %d ms", static_cast<long long>(ms));
}

}  // namespace

// The wait applies to each read and not to the total, so a slow writer that keeps sending may take
// longer than wait overall.
std::string _read_import_bytes(const std::filesystem::path& path, std::size_t limit, std::chrono::milliseconds wait) {
  const auto too_large = [limit] {
    return FileReadError(pytext::format("larger than %d bytes", static_cast<long long>(limit)));
  };
  // Without O_NONBLOCK a named pipe's open waits for a writer for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileReadError(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A device or a pipe has no size to check first: at most one byte past the
  // limit is read either way. Each read waits first, since a pipe that has
  // never had a writer reads as an empty end at once: poll tells a writer
  // that has not come (no answer) from one that has gone (an end).
  std::string bytes;
  char chunk[65536];
  // Going on while the size equals the limit is what tells a full file from one that is too long.
  // With a limit of 10, a file of 10 bytes needs one more read that returns 0, while an 11th byte
  // ends the loop and is refused.
  while (bytes.size() <= limit) {
    if (!wait_readable(fd, wait)) throw FileReadError(waited_text(wait));
    // The loop condition keeps this at 1 or more, so a read of 0 bytes can only mean the end.
    const std::size_t want = std::min(sizeof chunk, limit + 1 - bytes.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) throw FileReadError(std::strerror(errno));
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) throw too_large();
  return bytes;
}

LinkJson _read_json_file(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  struct stat st{};
  // Refuses a large ordinary file before reading it. If stat fails, the open below reports the
  // cause. The limit is applied again while reading, as the file may grow in between.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > MAX_IMPORT_BYTES)
    throw FileReadError(pytext::format("larger than %d bytes", static_cast<long long>(MAX_IMPORT_BYTES)));
  return _decode_json_bytes(_read_import_bytes(path, MAX_IMPORT_BYTES, wait));
}

// UTF-16 is recognised by its byte order mark alone: FF FE is little-endian and FE FF big-endian.
// Everything else must be valid UTF-8, with or without its own mark.
LinkJson _decode_json_bytes(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff'))) {
    text = utf16_to_utf8(bytes.substr(2), bytes[0] == '\xfe');
  } else {
    text = std::string(bytes.substr(0, 3) == "\xef\xbb\xbf" ? bytes.substr(3) : bytes);
    if (!pytext::is_valid_utf8(text)) throw FileValueError("'utf-8' codec can't decode the file");
  }
  core::json::ParseOptions options;
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  auto parsed = core::json::parse(text, options);
  if (!parsed) throw FileValueError(parsed.error);
  return *parsed.value;
}

std::string writer_tag() {
  std::string name = "?";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, so a fixed size is used then. The strings in pw
  // point into this buffer, and the name is copied out before it goes.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  // Uses the effective user, whose rights the write is made with. A lookup that fails or finds no
  // name leaves "?", giving "--import (?)", and does not stop the import.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    name = found->pw_name;
  return pytext::format("--import (%s)", name);
}

int _cli_import(const std::string& path_text, const ImportDeps& deps) {
  const std::string path = std::filesystem::absolute(path_text).string();
  LinkJson document;
  try {
    document = _read_json_file(path, deps.read_wait);
  } catch (const FileReadError& e) {
    fail(pytext::format("Could not read %s: %s", path, std::string(e.what())));
    return 1;
  } catch (const FileValueError& e) {
    fail(pytext::format("%s is not a JSON settings document: %s", path, std::string(e.what())));
    return 1;
  }
  // Refuses arrays, plain values and the empty object, so an import without sections cannot pass
  // as a successful one.
  if (!document.is_object() || document.empty()) {
    fail(pytext::format("%s holds no settings (it must be a JSON object of sections, as --export writes).", path));
    return 1;
  }
  // Checked on the raw document before cleaning, and it stops the whole import instead of leaving
  // one entry out.
  if (auto refusal = rs::misspelt_update_policy(document)) {
    fail(pytext::format("%s: %s", path, *refusal));
    return 1;
  }
  std::vector<std::string> complaints;
  // The cleaned copy decides whether anything usable is left and which sections are listed at the
  // end. What is sent or written below is the document as read.
  const LinkJson cleaned = settings::settings_merge::clean_document(document, path, &complaints);
  if (cleaned.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < complaints.size(); ++i) joined += (i ? "; " : "") + complaints[i];
    fail(pytext::format("Nothing in %s is something the agent would use, so nothing was changed: %s", path, joined));
    return 1;
  }
  const std::string location =
      pytext::format("HKLM\\%s\\%s", std::string(rs::LOCAL_KEY), std::string(rs::VALUE_NAME));

  std::string message;
  std::shared_ptr<ControlLink> link = deps.make_link ? deps.make_link() : std::make_shared<PipeControlLink>();
  try {
    const LinkJson reply = link->set_machine_settings(document);
    message = "Saved on this machine.";
    if (auto m = reply.find("message"); m != reply.end() && m->is_string() && !m->get<std::string>().empty())
      message = m->get<std::string>();
    // Checked after the reply's own message and replaces it, so changed = false gives the "Nothing
    // changed" line whatever text came along.
    if (auto c = reply.find("changed"); c != reply.end() && c->is_boolean() && !c->get<bool>())
      message = "Nothing changed: this machine already had exactly these settings.";
  } catch (const ControlError& e) {
    // Only the client's own "no pipe" cause writes the hive behind the agent's back.
    if (e.winerror != 2) {
      fail(e.what());
      return 1;
    }
    const auto written = deps.write_local ? deps.write_local(document, writer_tag())
                                          : rs::write_local(document, writer_tag());
    if (!written.ok) {
      fail(written.message);
      return 1;
    }
    // Its complaints end without a full stop: one goes before the next sentence.
    message = written.message;
    // A message "Saved" becomes "Saved." before the next sentence is joined on; one that already
    // ends in a full stop is left alone.
    if (!message.empty() && message.back() != '.') message += '.';
    message += " The agent is not running; it applies them when it starts.";
  }
  platform::print_stdout(message);
  platform::print_stdout(pytext::format("  %s: %s", location, sorted_sections(cleaned)));
  // Complaints about single entries are printed as remarks, and the import still counts as
  // successful because other settings were usable.
  for (const auto& c : complaints) platform::print_stdout(pytext::format("  ! %s", c));
  return 0;
}

}  // namespace talvenor::ui::settings_files
