#include "monitors/monitor_certificates.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/process.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::monitor_certificates {

namespace csp = platform::smartcard_csp;

CREDENTIAL_STORAGE tmpCredentialStorage;
CREDENTIAL_STORAGE credentialStorage;

namespace {

void debug(const std::string& line) { detail::log_debug(line); }
void error(const std::string& line) { detail::log_error(line); }

// GetLastError as a signed 32-bit number.
std::string code_text(csp::Status s) { return std::to_string(static_cast<std::int32_t>(s)); }

constexpr std::string_view NO_ANSWER = "certificate worker did not answer";

// One container: appends its certificate when every step succeeds.
void read_container(csp::CardKeyApi& keys, const std::string& reader_name, const std::string& name,
                    std::vector<std::string>& certs) {
  const std::string container_path = "\\\\.\\" + reader_name + "\\" + name;
  debug(container_path + "\n");
  csp::ProvHandle container = 0;
  const csp::Status acquired =
      keys.acquire_context(container, container_path, csp::CSP_NAME, csp::PROV_RSA_FULL, csp::CRYPT_SILENT);
  if (acquired != csp::S_OK) {
    const std::string text = "Error acquiring provider context: " + code_text(acquired);
    debug(text);
    debug(text + "\n");
    return;
  }
  debug("provider_container " + container_path);
  csp::KeyHandle key = 0;
  if (keys.get_user_key(container, csp::AT_KEYEXCHANGE, key) != csp::S_OK) {
    error("No CryptGetUserKey\n");
  } else {
    std::uint32_t length = 0;
    if (keys.get_key_param(key, csp::KP_CERTIFICATE, nullptr, length, 0) != csp::S_OK) {
      error("No CryptGetKeyParam\n");
    } else if (length == 0) {
      error("No CryptGetKeyParam2\n");
    } else {
      std::string buffer(length, '\0');
      if (keys.get_key_param(key, csp::KP_CERTIFICATE, reinterpret_cast<std::uint8_t*>(buffer.data()), length, 0) !=
          csp::S_OK) {
        error("No pbCertificate\n");
      } else {
        debug("pbCertificate <buffer of " + std::to_string(buffer.size()) + " bytes>");
        buffer.resize(std::min<std::size_t>(length, buffer.size()));
        certs.push_back(std::move(buffer));
      }
    }
    keys.destroy_key(key);
  }
  keys.release_context(container, 0);
}

}  // namespace

CertificateList list_certificates_for_reader_core(const std::string& reader_name, csp::CardKeyApi& keys) {
  std::vector<std::string> certs;
  debug("Reading certs for reader '" + reader_name + "'");
  const std::string reader_path = "\\\\.\\" + reader_name + "\\";
  debug(reader_path + "\n");
  csp::ProvHandle prov = 0;
  const csp::Status acquired = keys.acquire_context(prov, reader_path, csp::CSP_NAME, csp::PROV_RSA_FULL,
                                                    csp::CRYPT_MACHINE_KEYSET | csp::CRYPT_SILENT);
  if (acquired != csp::S_OK) {
    const std::string text = "Error acquiring context: " + code_text(acquired);
    debug(text + "\n");
    debug(text);
    return std::nullopt;
  }
  std::uint32_t flags = csp::CRYPT_FIRST;
  std::uint8_t name[CONTAINER_NAME_BUFFER_BYTES] = {};
  std::uint32_t length = CONTAINER_NAME_BUFFER_BYTES;
  try {
    // Any failure ends the enumeration, as its end does.
    while (keys.get_prov_param(prov, csp::PP_ENUMCONTAINERS, name, length, flags) == csp::S_OK) {
      flags = csp::CRYPT_NEXT;
      const std::string raw(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), sizeof name));
      if (!platform::is_valid_utf8(raw)) throw ContainerNameError("container name is not valid UTF-8");
      debug(raw + "\n");
      read_container(keys, reader_name, raw, certs);
      length = CONTAINER_NAME_BUFFER_BYTES;
    }
  } catch (...) {
    // The worker's contexts go with the worker; in process, release them here.
    keys.release_context(prov, 0);
    throw;
  }
  if (prov != 0) keys.release_context(prov, 0);
  credentialStorage.credentials = tmpCredentialStorage.credentials;
  credentialStorage.count = tmpCredentialStorage.count;
  return certs;
}

std::string encode_answer(const CertificateList& result) {
  if (!result) return "false";
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& der : *result) list.push_back(core::hex_encode(der));
  return list.dump();
}

std::string encode_error(std::string_view kind, std::string_view message) {
  return nlohmann::json{{"error", kind}, {"message", platform::escape_invalid_utf8(message)}}.dump();
}

namespace {

// Deeper than any answer nests: refused before parsing.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 2) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string last_line(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  const auto nl = output.rfind('\n');
  return std::string(nl == std::string_view::npos ? output : output.substr(nl + 1));
}

}  // namespace

CertificateList decode_answer(std::string_view output) {
  const std::string line = last_line(output);
  if (too_deep(line)) throw CertificateListingError(std::string(NO_ANSWER));
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) throw CertificateListingError(std::string(NO_ANSWER));
  if (j.is_boolean() && !j.get<bool>()) return std::nullopt;
  if (j.is_array()) {
    std::vector<std::string> certs;
    for (const auto& item : j) {
      if (!item.is_string()) throw CertificateListingError(std::string(NO_ANSWER));
      std::optional<std::string> der = core::hex_decode(item.get<std::string>());
      if (!der) throw CertificateListingError(std::string(NO_ANSWER));
      certs.push_back(std::move(*der));
    }
    return certs;
  }
  if (j.is_object() && j.size() == 2 && j.contains("error") && j["error"].is_string() && j.contains("message") &&
      j["message"].is_string()) {
    const std::string message = j["message"].get<std::string>();
    if (j["error"] == "ContainerNameError") throw ContainerNameError(message);
    throw CertificateListingError(message);
  }
  throw CertificateListingError(std::string(NO_ANSWER));
}

CertificateList list_certificates_for_reader(const std::string& reader_name, const WorkerOptions& options) {
  const std::filesystem::path program =
      options.program.empty() ? platform::executable_dir() / std::string(WORKER_PROGRAM) : options.program;
  core::ProcessOptions po;
  po.timeout = options.timeout;
  po.kill_grace = std::chrono::milliseconds(0);
  po.separate_error = true;
  core::ProcessResult result;
  try {
    result = core::run_process({program.string(), reader_name}, po);
  } catch (const core::ProcessError& e) {
    throw CertificateListingError(std::string(NO_ANSWER) + ": " + e.what());
  }
  if (result.timed_out) throw CertificateListingError(std::string(NO_ANSWER));
  return decode_answer(result.output);
}

int worker_main(int argc, char** argv, csp::CardKeyApi& keys) {
  if (argc != 2) {
    platform::print_stdout(encode_error("CertificateListingError", "usage: talvenor_card_certs READER_NAME"));
    return 2;
  }
  std::string line;
  try {
    line = encode_answer(list_certificates_for_reader_core(argv[1], keys));
  } catch (const ContainerNameError& e) {
    line = encode_error("ContainerNameError", e.what());
  } catch (const std::exception& e) {
    line = encode_error("CertificateListingError", e.what());
  }
  platform::print_stdout(line);
  return 0;
}

}  // namespace talvenor::monitors::monitor_certificates
