// Real peers of the settings and the TLS upkeep: python-dotenv reads env files
// as we do, and openssl serves and verifies the pair we generate.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/json.h"
#include "durer/config.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;

// Returns what the shell command prints on stdout. The exit status from pclose() is dropped, and a
// failed popen() gives the same empty string as a silent command, so callers judge by the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(DurerEnvFileOracle, MatchesPythonDotenv) {
  if (run("python3 -c 'import dotenv; print(1)' 2>/dev/null") != "1\n") GTEST_SKIP() << "python3-dotenv missing";
  const std::vector<std::string> files = {
      "A=1\nB = two \n# c\nexport C=3\n",
      "D='single # x'\nE=\"dq \\\"x\\\" \\n y\"\nF=v # comment\nG=v#kept\n",
      "NOEQ\n=nameless\nH=\nI='it\\'s'\n  J=  spaced  \r\nK=\"open\nL=ok\n",
      "M=a\tb\nN='x' # after quote\nO=\"y\"trailing\nP=last",
  };
  talvenor::testing::TempDir dir;
  for (const std::string& text : files) {
    const fs::path p = dir.write("t.env", text);
    // Printing pairs as a JSON list keeps the order of the keys. The None filter drops names
    // without '=', such as NOEQ, and interpolate=False leaves any $ in a value as written.
    const std::string json = run(
        "python3 -c 'import json,sys,dotenv; print(json.dumps([[k,v] for k,v in "
        "dotenv.dotenv_values(sys.argv[1], interpolate=False).items() if v is not None]))' '" +
        p.string() + "' 2>/dev/null");
    // When python fails, the output is empty and does not parse; the ASSERT then ends the test
    // before want_json is dereferenced.
    const auto want_json = core::json::try_parse(json);
    ASSERT_TRUE(want_json) << json;
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& kv : *want_json) want.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
    EXPECT_EQ(parse_env_file(text), want) << text;
  }
}

TEST(DurerTlsPeers, OpensslServesAndVerifiesTheGeneratedPair) {
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  talvenor::testing::TempDir dir;
  const fs::path key = dir.path() / "key.pem";
  const fs::path cert = dir.path() / "cert.pem";
  // The real clock is needed because openssl checks the validity period against it.
  generate_tls_pair(key, cert, static_cast<std::int64_t>(::time(nullptr)));
  // One accept on a loopback port; the client retries (up to 30 s, for a loaded machine)
  // until the server listens.
  const std::string script =
      "port=$((20000 + $$ % 20000)); "
      "openssl s_server -accept 127.0.0.1:$port -cert '" + cert.string() + "' -key '" + key.string() +
      "' -naccept 1 -quiet >/dev/null 2>&1 & sp=$!; "
      "for i in $(seq 300); do "
      "  out=$(echo | openssl s_client -connect 127.0.0.1:$port -CAfile '" + cert.string() +
      "' -verify_hostname localhost -verify_return_error 2>&1) && break; sleep 0.1; done; "
      "kill $sp 2>/dev/null; wait $sp 2>/dev/null; echo \"$out\"";
  // The quoted 'EOS' keeps the outer shell from expanding $port or $out, and the script reaches
  // bash as a single argument.
  const std::string out = run("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
  // The script ends with echo, so its exit status says nothing; the verdict is in the client's
  // text. The certificate is self-signed and so serves as its own CA file.
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
}

}  // namespace
}  // namespace talvenor::durer
