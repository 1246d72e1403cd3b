// Log bundle upload: reservation, then the archive streamed by a PUT whose
// every block passes the cloud-sync gate.
#include <cerrno>
#include <memory>
#include <system_error>

#include <sys/stat.h>

#include "core/pytext.h"
#include "diagnostics/log_bundle.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"

namespace talvenor::diagnostics::log_bundle {
namespace {

namespace fs = std::filesystem;
namespace http = core::http;

// The first 200 characters of a reply body, as text.
std::string body_start(const std::string& body) {
  std::string text = core::pytext::replace_invalid_utf8(body);
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == 200) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

std::string _join_url(std::string_view base, std::string_view path) {
  if (base.empty()) return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

Json _reserve_body(const UploadOptions& options) {
  Json body = Json::object();
  if (options.requested_by && !options.requested_by->empty()) body["requested_by"] = *options.requested_by;
  if (options.machine_id && !options.machine_id->empty()) body["machine_id"] = *options.machine_id;
  if (options.auth_proofs && !options.auth_proofs->is_null() && !options.auth_proofs->empty()) {
    body["auth_proofs"] = *options.auth_proofs;
  }
  return body;
}

_GatedReader::_GatedReader(std::FILE* fh, Gate gate) : _fh(fh), gate_(std::move(gate)) {
  struct stat st{};
  if (fstat(fileno(fh), &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  _size = static_cast<std::uint64_t>(st.st_size);
  if (!gate_) gate_ = [] { settings::require("log bundle upload"); };
}

long _GatedReader::tell() const { return std::ftell(_fh); }

int _GatedReader::seek(long offset, int whence) { return std::fseek(_fh, offset, whence); }

std::size_t _GatedReader::read(char* buffer, std::size_t max) {
  gate_();
  std::size_t got = std::fread(buffer, 1, max, _fh);
  if (got < max && std::ferror(_fh)) throw std::system_error(EIO, std::generic_category(), "reading the log bundle");
  return got;
}

http::BodyReader _GatedReader::body() {
  return http::BodyReader{_size, [this](char* buf, std::size_t max) { return read(buf, max); },
                          [this] {
                            if (seek(0, SEEK_SET) != 0) {
                              throw std::system_error(errno, std::generic_category(), "rewinding the log bundle");
                            }
                          }};
}

Json upload_bundle(const std::string& qdm_base_url, const fs::path& zip_path, const http::Headers& auth_headers,
                   const UploadOptions& options) {
  std::optional<settings::qdm_http::GatedSession> own;
  http::Session* session = options.request_session;
  if (session == nullptr) session = &own.emplace(settings::qdm_http::session());

  http::RequestOptions reserve;
  reserve.headers = auth_headers;
  reserve.json = _reserve_body(options);
  reserve.timeout = options.timeout;
  reserve.cancel = options.cancel;
  // A login page is no answer of the console (its status and body are checked
  // below). The archive's PUT may be sent on to storage of another origin.
  reserve.upload = http::UploadAnswer::any;
  http::Response reserved = session->post(_join_url(qdm_base_url, "/log_bundles/reserve"), reserve);
  if (reserved.status_code != 201) {
    throw LogBundleUploadError("reserve failed: HTTP " + std::to_string(reserved.status_code) + " " +
                               body_start(reserved.content));
  }
  const Json reply = reserved.json();
  const Json bundle_id = reply.at("bundle_id");
  const std::string upload_url = reply.at("upload_url").get<std::string>();

  http::RequestOptions put;
  put.headers = auth_headers;
  put.headers.set("Content-Type", "application/octet-stream");
  put.headers.set("X-Original-Filename", zip_path.filename().string());
  put.timeout = options.timeout;
  put.cancel = options.cancel;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(zip_path.c_str(), "rb"));
  if (!file) {
    throw fs::filesystem_error("could not open log bundle", zip_path, std::error_code(errno, std::generic_category()));
  }
  _GatedReader reader(file.get());
  put.body_reader = reader.body();
  http::Response uploaded = session->put(_join_url(qdm_base_url, upload_url), put);
  file.reset();
  if (uploaded.status_code != 200) {
    throw LogBundleUploadError(
        "upload failed: HTTP " + std::to_string(uploaded.status_code) + " " + body_start(uploaded.content), bundle_id);
  }
  return uploaded.json();
}

}  // namespace talvenor::diagnostics::log_bundle
