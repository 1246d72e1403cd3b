// The environment for a benchmark that starts the shipped service: every
// file it writes under one temporary folder, the agent's certificate trusted
// in a CA folder there through the sandboxed update-ca-certificates (first on
// PATH, as scripts/run.sh does), and the local HTTPS service on a loopback port
// that was free a moment ago, so neither the machine's trust nor a program
// holding the default port changes what is measured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::bench {

using Env = std::vector<std::pair<std::string, std::string>>;

// A loopback port free at the time of asking.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Creates the folders under `dir` and returns the service's environment, or
// an empty one (with `why` set) when the trust wrapper cannot be used: the
// service must then not start, or it would rebuild the machine's bundle.
inline Env service_sandbox_env(const std::filesystem::path& dir, std::string& why) {
  namespace fs = std::filesystem;
  const fs::path wrapper = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "update_ca_wrapper";
  if (!fs::exists(wrapper) || !fs::exists("/usr/sbin/update-ca-certificates")) {
    why = "no trust wrapper or update-ca-certificates";
    return {};
  }
  const int port = free_loopback_port();
  if (port <= 0) {
    why = "no free loopback port";
    return {};
  }
  fs::create_directories(dir / "ProgramData");
  fs::create_directories(dir / "pipes");
  fs::create_directories(dir / "ca" / "local");
  fs::create_directories(dir / "bin");
  std::error_code ec;
  fs::remove(dir / "bin" / "update-ca-certificates", ec);
  fs::create_symlink(wrapper, dir / "bin" / "update-ca-certificates");
  const char* path = std::getenv("PATH");
  return {{"PROGRAMDATA", (dir / "ProgramData").string()},
          {"TALVENOR_REGISTRY", (dir / "registry.db").string()},
          {"TALVENOR_PIPE_DIR", (dir / "pipes").string()},
          {"TALVENOR_LOCAL_CA_DIR", (dir / "ca" / "local").string()},
          {"PATH", (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
          {"DURER_PORT", std::to_string(port)},
          {"GNUTLS_NO_IMPLICIT_INIT", "1"},
          {"TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api/"},
          {"TALVENOR_CLOUD_SYNC_URL", "https://127.0.0.1:9/api/"}};
}

}  // namespace talvenor::bench
