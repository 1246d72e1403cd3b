#include "monitors/monitor_certificates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/logging_fake.h"
#include "platform/smartcard_csp_fake.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::monitor_certificates {
namespace {

namespace csp = platform::smartcard_csp;
namespace logging = core::logging;
using csp::FakeCardKeys;
using Certs = std::vector<std::string>;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::size_t count_of(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

struct Listing : ::testing::Test {
  FakeCardKeys keys;
  logging::ScopedCapture log{LOGGER_NAME};
};

TEST_F(Listing, FailedReaderAcquisitionIsFalseWithoutEnumeration) {
  const CertificateList r = list_certificates_for_reader_core("Missing", keys);
  EXPECT_FALSE(r.has_value());
  for (const std::string& c : keys.calls()) EXPECT_NE(c.rfind("enum", 0), 0u) << c;
  const auto msgs = log.messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], "Reading certs for reader 'Missing'");
  EXPECT_EQ(msgs[2], msgs[3] + "\n");
  EXPECT_EQ(msgs[3].rfind("Error acquiring context: -", 0), 0u) << msgs[3];
}

TEST_F(Listing, NoContainersIsAnEmptyListAndTheContextIsReleased) {
  keys.add_card("Reader 0", {});
  const CertificateList r = list_certificates_for_reader_core("Reader 0", keys);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(keys.open_providers(), 0);
  EXPECT_EQ(count_of(keys.calls(), "acquire \\\\.\\Reader 0\\ 96"), 1u);
}

TEST_F(Listing, FailingContainersAreSkippedAndTheOthersKeptInOrder) {
  keys.add_card("My Reader 0", {
                                   {"c1", bytes("DER-1")},
                                   {"c2", bytes("DER-2"), csp::S_OK, csp::NTE_NO_KEY},
                                   {"c3", {}},
                                   {"c4", bytes("DER-4"), csp::S_OK, csp::S_OK, csp::NTE_BAD_DATA},
                                   {"c5", bytes("DER-5"), csp::NTE_BAD_KEYSET},
                                   {"c6", bytes("DER-6")},
                               });
  const CertificateList r = list_certificates_for_reader_core("My Reader 0", keys);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Certs{"DER-1", "DER-6"}));
  const auto msgs = log.messages();
  EXPECT_EQ(count_of(msgs, "No CryptGetUserKey\n"), 1u);
  EXPECT_EQ(count_of(msgs, "No CryptGetKeyParam2\n"), 1u);
  EXPECT_EQ(count_of(msgs, "No CryptGetKeyParam\n"), 1u);
  EXPECT_EQ(count_of(msgs, "provider_container \\\\.\\My Reader 0\\c1"), 1u);
  EXPECT_EQ(count_of(msgs, "Error acquiring provider context: " + std::to_string(static_cast<std::int32_t>(csp::NTE_BAD_KEYSET))), 1u);
  // Every enumeration call passes the whole buffer, after failures too.
  int enums = 0;
  for (const std::string& c : keys.calls()) {
    if (c.rfind("enum", 0) == 0) {
      ++enums;
      EXPECT_EQ(c.rfind("enum 256 ", 0), 0u) << c;
    }
  }
  EXPECT_EQ(enums, 7);
  EXPECT_EQ(keys.open_providers(), 0);
  EXPECT_EQ(keys.open_keys(), 0);
  EXPECT_EQ(keys.double_releases(), 0);
}

TEST_F(Listing, ANameThatIsNotUtf8FailsTheListing) {
  keys.add_card("R", {{"ok", bytes("D")}, {"bad\xff", bytes("E")}});
  EXPECT_THROW(list_certificates_for_reader_core("R", keys), ContainerNameError);
  EXPECT_EQ(keys.open_providers(), 0);

  // The worker carries it as its own kind.
  auto out = std::make_shared<platform::MemoryTextStream>();
  const auto old = platform::std_stream(platform::StdStreamName::Stdout);
  platform::set_std_stream(platform::StdStreamName::Stdout, out);
  std::string arg0 = "talvenor_card_certs";
  std::string arg1 = "R";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  worker_main(2, argv, keys);
  platform::set_std_stream(platform::StdStreamName::Stdout, old);
  EXPECT_THROW(decode_answer(out->contents()), ContainerNameError);
}

TEST(WorkerAnswer, RoundTripsAndRefusesAnythingElse) {
  EXPECT_FALSE(decode_answer(encode_answer(std::nullopt)).has_value());
  const Certs certs = {std::string("\x30\x82\x00\x01", 4), ""};
  EXPECT_EQ(decode_answer(encode_answer(certs) + "\n"), certs);
  EXPECT_EQ(encode_answer(Certs{"\xab\x01"}), "[\"ab01\"]");
  EXPECT_EQ(decode_answer("log line\n[]\n"), Certs{});
  try {
    decode_answer(encode_error("CertificateListingError", "boom"));
    ADD_FAILURE() << "no error";
  } catch (const CertificateListingError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  for (std::string_view bad : {"", "true", "null", "[1]", "[\"zz\"]", "{\"error\": 1}", "[[[\"00\"]]]", "[\"0\"]"}) {
    SCOPED_TRACE(bad);
    try {
      decode_answer(bad);
      ADD_FAILURE() << "accepted";
    } catch (const CertificateListingError& e) {
      EXPECT_STREQ(e.what(), "certificate worker did not answer");
    }
  }
}

// A worker stand-in: a shell script in a temporary folder.
class ScriptWorker {
 public:
  explicit ScriptWorker(const std::string& body) {
    dir_ = std::filesystem::temp_directory_path() /
           ("card_certs_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "worker.sh";
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~ScriptWorker() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST(WorkerProcess, AnswersErrorsAndAHangingWorker) {
  ScriptWorker echo("echo \"[\\\"$(printf %s \"$1\" | od -An -tx1 | tr -d ' \\n')\\\"]\"");
  EXPECT_EQ(list_certificates_for_reader("A b", {echo.path()}), Certs{"A b"});

  ScriptWorker named("echo '{\"error\": \"ContainerNameError\", \"message\": \"m\"}'");
  EXPECT_THROW(list_certificates_for_reader("R", {named.path()}), ContainerNameError);

  ScriptWorker silent("exit 3");
  EXPECT_THROW(list_certificates_for_reader("R", {silent.path()}), CertificateListingError);

  ScriptWorker hanging("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  try {
    list_certificates_for_reader("R", {hanging.path(), std::chrono::milliseconds(200)});
    ADD_FAILURE() << "no error";
  } catch (const CertificateListingError& e) {
    EXPECT_STREQ(e.what(), "certificate worker did not answer");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  EXPECT_THROW(list_certificates_for_reader("R", {"/nonexistent/talvenor_card_certs"}), CertificateListingError);
}

#ifdef CARD_CERTS_BINARY
TEST(WorkerProcess, TheRealWorkerAnswersFalseForAReaderThatDoesNotExist) {
  EXPECT_FALSE(list_certificates_for_reader("No Such Reader 99", {CARD_CERTS_BINARY}).has_value());
}
#endif

}  // namespace
}  // namespace talvenor::monitors::monitor_certificates
