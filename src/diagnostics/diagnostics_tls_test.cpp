#include "diagnostics/diagnostics_tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/clock_fake.h"
#include "core/pytext.h"
#include "platform/memory_regions_fake.h"
#include "platform/process_stats_fake.h"
#include "platform/tls_context.h"

namespace talvenor::diagnostics {
namespace {

using Bytes = std::string;

const Bytes RSA(std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 11));
const Bytes EC(std::string("\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01", 9));
const Bytes CN(std::string("\x06\x03\x55\x04\x03", 5));

// A DER-shaped run of `total` bytes (header included) holding the patterns.
Bytes candidate(std::size_t total, std::initializer_list<Bytes> patterns) {
  const std::size_t content = total - 4;
  Bytes b;
  b.push_back('\x30');
  b.push_back('\x82');
  b.push_back(static_cast<char>((content >> 8) & 0xFF));
  b.push_back(static_cast<char>(content & 0xFF));
  b.append(content, '\x00');
  std::size_t at = 8;
  for (const Bytes& p : patterns) {
    b.replace(at, p.size(), p);
    at += p.size() + 3;
  }
  return b;
}

CertCount count_in(const Bytes& data, std::size_t tail = 0) {
  CertCount c;
  search_certificates({reinterpret_cast<const unsigned char*>(data.data()), data.size()}, tail, c);
  return c;
}

TEST(CertSearch, LengthsAndPatterns) {
  struct Case {
    const char* name;
    Bytes data;
    std::int64_t count;
  } cases[] = {
      {"399 too short", candidate(399, {RSA, CN}), 0},
      {"400 shortest", candidate(400, {RSA, CN}), 1},
      {"4096 longest", candidate(4096, {RSA, CN}), 1},
      {"4097 too long", candidate(4097, {RSA, CN}), 0},
      {"EC key", candidate(600, {EC, CN}), 1},
      {"key without name", candidate(600, {RSA}), 0},
      {"name without key", candidate(600, {CN}), 0},
      {"runs past the end", candidate(600, {RSA, CN}).substr(0, 599), 0},
      {"two in a row", candidate(500, {RSA, CN}) + candidate(700, {EC, CN}), 2},
      {"marker at the very end", Bytes("\x00\x30\x82", 3), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(count_in(c.data).count, c.count) << c.name;
  EXPECT_EQ(count_in(candidate(500, {RSA, CN}) + candidate(700, {EC, CN})).bytes, 1200);
}

TEST(CertSearch, ACertificateInsideARejectedCandidateIsFound) {
  Bytes outer = candidate(4096, {});
  outer[2] = '\x13';  // claims 5000 bytes: rejected, skipped by two only
  outer[3] = '\x84';
  outer.replace(100, 500, candidate(500, {RSA, CN}));
  EXPECT_EQ(count_in(outer).count, 1);
  // Nothing inside a counted certificate is searched.
  Bytes nested = candidate(2000, {RSA, CN});
  nested.replace(200, 500, candidate(500, {RSA, CN}));
  EXPECT_EQ(count_in(nested).count, 1);
}

TEST(CertSearch, TheCarriedTailIsNotCountedTwice) {
  const Bytes cert = candidate(1000, {RSA, CN});
  Bytes inside = Bytes(100, 'a') + cert + Bytes(100, 'b');  // wholly in a 1200-byte tail
  EXPECT_EQ(count_in(inside, 1200).count, 0);
  EXPECT_EQ(count_in(inside, 1099).count, 1);  // its last byte lies past the tail
}

// A monotonic clock that moves one second at every reading.
class SteppingClock final : public core::Clock {
 public:
  WallTime now() const override { return WallTime{}; }
  MonoTime monotonic() const override { return MonoTime(std::chrono::seconds(++ticks_)); }

 private:
  mutable std::atomic<long> ticks_{0};
};

TEST(CertScan, PiecesRegionsFailuresAndResultForm) {
  platform::FakeMemoryRegions mem;
  const Bytes cert = candidate(1000, {RSA, CN});
  // One region of a piece and a half: a certificate straddling the pieces and
  // one lying in the first piece's carried tail.
  Bytes big(SCAN_READ_BYTES + 2'000'000, '\0');
  big.replace(SCAN_READ_BYTES - 3000, cert.size(), cert);
  big.replace(SCAN_READ_BYTES - 500, cert.size(), cert);
  mem.add(0x100000, big);
  // A certificate across the border of two adjacent regions is not found.
  const std::uint64_t a = 0x10000000;
  mem.add(a, Bytes(4096 - 300, '\0') + cert.substr(0, 300));
  mem.add(a + 4096, cert.substr(300) + Bytes(100, '\0'));
  // Reads of this one all fail.
  mem.add(0x20000000, Bytes(3'000'000, '\0') + cert);
  mem.fail_reads(0x20000000);
  // Not private anonymous memory: never read, never summed.
  platform::MemoryRegion file{0x30000000, 0x30100000, true, false, false, false, 1234, "/usr/lib/libc.so.6"};
  platform::MemoryRegion vdso{0x31000000, 0x31002000, true, false, true, false, 0, "[vdso]"};
  platform::MemoryRegion shared{0x32000000, 0x32100000, true, true, false, true, 0, ""};
  mem.add_region(file, cert);
  mem.add_region(vdso, cert);
  mem.add_region(shared, cert);

  core::FakeClock clock;
  const Json r = _native_cert_scan(mem, clock);
  EXPECT_EQ(r["cert_der_count"], 2);
  EXPECT_EQ(r["cert_der_mb"], 0.0);
  EXPECT_EQ(r["private_committed_mb"], 9.2);  // 6194304 + 4096 + 800 + 3001000 bytes
  EXPECT_EQ(r["scanned_mb"], 6.2);            // the failing region read nothing
  EXPECT_EQ(r["truncated"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"private_committed_mb", "scanned_mb", "cert_der_count", "cert_der_mb",
                                            "truncated", "elapsed_ms"}));
  for (const auto& [address, length] : mem.reads()) {
    EXPECT_LT(address, 0x30000000u);
    EXPECT_LE(length, SCAN_READ_BYTES);
  }
}

TEST(CertScan, SpentBudgetReadsNothingButSumsEverything) {
  platform::FakeMemoryRegions mem;
  mem.add(0x100000, candidate(1000, {RSA, CN}) + Bytes(999'000, '\0'));
  mem.add(0x900000, Bytes(1'000'000, '\0'));
  SteppingClock clock;
  const Json r = _native_cert_scan(mem, clock, 0.5);
  EXPECT_EQ(r["private_committed_mb"], 2.0);
  EXPECT_EQ(r["scanned_mb"], 0.0);
  EXPECT_EQ(r["cert_der_count"], 0);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_TRUE(mem.reads().empty());
  mem.fail_listing(true);
  EXPECT_THROW(_native_cert_scan(mem, clock), std::runtime_error);
}

// ---- real certificates in this process's memory

Bytes make_cert_der() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("scan.test.invalid"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Bytes out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The own process's mappings, only those holding the given buffers (the
// rest of a sanitizer build's address space is terabytes of shadow).
class RegionsAround final : public platform::MemoryRegions {
 public:
  explicit RegionsAround(std::vector<const void*> at) : at_(std::move(at)) {}
  std::vector<platform::MemoryRegion> regions() override {
    std::vector<platform::MemoryRegion> out;
    for (const auto& r : self_.regions()) {
      for (const void* p : at_) {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        if (a >= r.start && a < r.end) {
          out.push_back(r);
          break;
        }
      }
    }
    return out;
  }
  std::size_t read(std::uint64_t address, void* buffer, std::size_t length) override {
    return self_.read(address, buffer, length);
  }

 private:
  platform::SelfMemoryRegions self_;
  std::vector<const void*> at_;
};

TEST(CertScan, FindsCertificatesHeldByThisProcess) {
  const Bytes der = make_cert_der();
  ASSERT_GT(der.size(), 400u);
  constexpr int N = 5;
  std::vector<std::unique_ptr<char[]>> held;
  std::vector<const void*> where;
  for (int i = 0; i < N; ++i) {
    held.emplace_back(new char[der.size() + 64]);
    std::memcpy(held.back().get() + 32, der.data(), der.size());
    where.push_back(held.back().get());
  }
  auto mem = std::make_shared<RegionsAround>(where);
  ASSERT_FALSE(mem->regions().empty());
  core::FakeClock clock;
  const Json r = _native_cert_scan(*mem, clock);
  EXPECT_GE(r["cert_der_count"].get<int>(), N);
  EXPECT_GT(r["scanned_mb"].get<double>(), 0.0);
}

TEST(MemoryRegions, MapsLinesAndAcceptance) {
  const char* text =
      "55d0c0a00000-55d0c0a21000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f1c2a000000-7f1c2a021000 rw-p 00000000 00:00 0 \n"
      "7f1c2b000000-7f1c2b100000 r-xp 00000000 08:01 131090                     /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f1c2c000000-7f1c2c001000 rw-s 00000000 00:05 0                          /dev/zero (deleted)\n"
      "7ffd1a000000-7ffd1a021000 rw-p 00000000 00:00 0                          [stack]\n"
      "7ffd1b000000-7ffd1b002000 r--p 00000000 00:00 0                          [vvar]\n"
      "7ffd1b002000-7ffd1b004000 r-xp 00000000 00:00 0                          [vdso]\n"
      "7f1c2d000000-7f1c2d001000 ---p 00000000 00:00 0 \n"
      "7f1c2e000000-7f1c2e001000 rw-p 00000000 00:00 0                          [anon:scudo]\n"
      "garbage line\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";
  const auto regions = platform::parse_maps(text);
  ASSERT_EQ(regions.size(), 10u);
  EXPECT_EQ(regions[0].start, 0x55d0c0a00000u);
  EXPECT_EQ(regions[0].size(), 0x21000u);
  EXPECT_EQ(regions[2].path, "/usr/lib/x86_64-linux-gnu/libc.so.6");
  std::vector<bool> accepted;
  for (const auto& r : regions) accepted.push_back(platform::is_private_anonymous(r));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, false, true, false, false, false, true, false}));
  EXPECT_FALSE(platform::parse_maps_line("2000-1000 rw-p 0 00:00 0"));
  EXPECT_FALSE(platform::parse_maps_line("1000-2000 rw-x 0 00:00 0"));
}

TEST(MemoryRegions, SelfReadsFailInsteadOfFaulting) {
  platform::SelfMemoryRegions self;
  const Bytes here = "readable bytes";
  char buf[32] = {};
  EXPECT_EQ(self.read(reinterpret_cast<std::uintptr_t>(here.data()), buf, here.size()), here.size());
  EXPECT_EQ(Bytes(buf, here.size()), here);
  void* guard = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guard, MAP_FAILED);
  EXPECT_EQ(self.read(reinterpret_cast<std::uintptr_t>(guard), buf, sizeof buf), 0u);
  ::munmap(guard, 4096);
  EXPECT_EQ(self.read(0x10, buf, sizeof buf), 0u);
}

// ---- descriptor census

TEST(DescriptorCensus, KindsFromLinks) {
  const std::pair<std::pair<std::string, std::optional<std::uint32_t>>, std::string> cases[] = {
      {{"socket:[12345]", S_IFSOCK}, "socket"},
      {{"pipe:[999]", S_IFIFO}, "pipe"},
      {{"anon_inode:[eventfd]", std::nullopt}, "eventfd"},
      {{"anon_inode:[eventpoll]", std::nullopt}, "eventpoll"},
      {{"anon_inode:[timerfd]", std::nullopt}, "timerfd"},
      {{"anon_inode:[signalfd]", std::nullopt}, "signalfd"},
      {{"anon_inode:inotify", std::nullopt}, "inotify"},
      {{"anon_inode:[pidfd]", std::nullopt}, "pidfd"},
      {{"anon_inode:[io_uring]", std::nullopt}, "io_uring"},
      {{"anon_inode:bpf-map", std::nullopt}, "bpf-map"},
      {{"anon_inode:", std::nullopt}, "anon_inode"},
      {{"/memfd:ring (deleted)", S_IFREG}, "memfd"},
      {{"/dev/null", S_IFCHR}, "device"},
      {{"/dev/sda", S_IFBLK}, "device"},
      {{"/dev/hidraw0", std::nullopt}, "device"},
      {{"/var/lib/talvenor", S_IFDIR}, "directory"},
      {{"/var/log/agent.log", S_IFREG}, "file"},
      {{"", std::nullopt}, "file"},
  };
  for (const auto& [in, kind] : cases) EXPECT_EQ(platform::descriptor_kind(in.first, in.second), kind) << in.first;
}

TEST(DescriptorCensus, OwnDescriptorsByKind) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int fds[] = {::eventfd(0, 0), ::epoll_create1(0), ::timerfd_create(CLOCK_MONOTONIC, 0), ::inotify_init1(0),
                     ::memfd_create("census", 0), ::open("/dev/null", O_RDONLY), ::open("/", O_RDONLY | O_DIRECTORY),
                     ::socket(AF_UNIX, SOCK_STREAM, 0)};
  platform::ProcDescriptorCensus census;
  const Json c = _handle_type_census(census);
  for (int fd : fds) ::close(fd);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(c.contains("by_type"));
  for (const char* kind : {"eventfd", "eventpoll", "timerfd", "inotify", "memfd", "device", "directory", "socket"}) {
    EXPECT_GE(c["by_type"].value(kind, 0), 1) << kind;
  }
  EXPECT_GE(c["by_type"].value("pipe", 0), 2);
  std::int64_t sum = 0;
  for (auto& [k, v] : c["by_type"].items()) sum += v.get<std::int64_t>();
  EXPECT_EQ(c["total"], sum);
}

TEST(DescriptorCensus, OrderAndFailure) {
  platform::FakeDescriptorCensus fake;
  fake.set({{3, "socket:[1]", S_IFSOCK},
            {4, "pipe:[2]", S_IFIFO},
            {5, "/x", S_IFREG},
            {6, "pipe:[3]", S_IFIFO},
            {7, "socket:[4]", S_IFSOCK},
            {8, "anon_inode:[eventfd]", std::nullopt}});
  EXPECT_EQ(_handle_type_census(fake).dump(), R"({"total":6,"by_type":{"socket":2,"pipe":2,"file":1,"eventfd":1}})");
  fake.set({});
  EXPECT_EQ(_handle_type_census(fake).dump(), R"({"total":0,"by_type":{}})");
  fake.fail(true);
  EXPECT_EQ(_handle_type_census(fake).dump(), "{}");
}

// ---- TLS stack probe

TEST(TlsProbe, ContextSummaries) {
  EXPECT_EQ(context_summary({}).dump(),
            R"({"ssl_context_count":0,"ssl_total_x509":0,"ssl_biggest_store_x509":0,"ssl_store_sizes_top":[]})");
  EXPECT_EQ(context_summary({0, 150, -1, 150, 3}).dump(),
            R"({"ssl_context_count":5,"ssl_total_x509":303,"ssl_biggest_store_x509":150,"ssl_store_sizes_top":[150,150,3]})");
  const Json twenty = context_summary(std::vector<int>(20, 10));
  EXPECT_EQ(twenty["ssl_store_sizes_top"], Json(std::vector<int>(15, 10)));
  EXPECT_EQ(twenty["ssl_total_x509"], 200);
}

TEST(TlsProbe, TopCountsKeepFifteenStably) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (int i = 0; i < 14; ++i) counts.emplace_back("t" + std::to_string(i), 100 - i);
  counts.emplace_back("tie_first", 1);
  counts.emplace_back("tie_last", 1);
  const Json top = top_counts(counts, 15);
  EXPECT_EQ(top.size(), 15u);
  EXPECT_TRUE(top.contains("tie_first"));
  EXPECT_FALSE(top.contains("tie_last"));
  EXPECT_EQ(top.begin().key(), "t0");
}

TEST(TlsProbe, SectionKeysAndLiveObjectCounts) {
  platform::tls::install_object_counters();
  DiagnosticsInputs in;
  core::FakeClock clock;
  in.clock = &clock;
  in.trust_store_guard_stats = []() -> Json { throw std::runtime_error("guard unreadable"); };
  in.crypt32_telemetry_stats = [] { return Json{{"available", false}}; };
  in.env.memory = std::make_shared<platform::FakeMemoryRegions>();
  auto fds = std::make_shared<platform::FakeDescriptorCensus>();
  fds->set({{3, "socket:[1]", S_IFSOCK}});
  in.env.descriptors = fds;

  auto x509_count = [](const Json& s) { return s["cryptography_objects"].value("X509", 0); };
  const Json before = _collect_ssl_debug(in);
  constexpr int N = 4;
  std::vector<X509*> certs;
  for (int i = 0; i < N; ++i) certs.push_back(X509_new());
  const platform::tls::TlsContextPtr ctx = platform::tls::TlsContext::create_client();
  const Json during = _collect_ssl_debug(in);
  for (X509* x : certs) X509_free(x);

  EXPECT_EQ(during["guard"].dump(), R"({"error":"guard unreadable"})");
  EXPECT_EQ(during["crypt32"].dump(), R"({"available":false})");
  EXPECT_EQ(during["ssl_module_openssl"], during["cryptography_openssl"]);
  EXPECT_FALSE(during.contains("cryptography_version"));
  EXPECT_EQ(x509_count(during) - x509_count(before), N);
  EXPECT_GE(during["ssl_context_count"].get<int>(), before["ssl_context_count"].get<int>() + 1);
  EXPECT_GE(during["ssl_object_counts"].value("SSL_CTX", 0), 1);
  EXPECT_EQ(during["num_handles"], 1);
  EXPECT_EQ(during["handle_census"].dump(), R"({"total":1,"by_type":{"socket":1}})");
  EXPECT_EQ(during["native_scan"]["cert_der_count"], 0);
  std::vector<std::string> keys;
  for (auto& [k, v] : during.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"guard", "crypt32", "ssl_module_openssl", "cryptography_openssl",
                                            "ssl_context_count", "ssl_total_x509", "ssl_biggest_store_x509",
                                            "ssl_store_sizes_top", "ssl_object_counts", "cryptography_objects",
                                            "gc_object_count", "rss_mb", "num_handles", "native_scan",
                                            "handle_census"}));
  std::int64_t objects = 0;
  for (auto& [k, v] : during["ssl_object_counts"].items()) objects += v.get<std::int64_t>();
  for (auto& [k, v] : during["cryptography_objects"].items()) objects += v.get<std::int64_t>();
  EXPECT_EQ(during["gc_object_count"], objects);
  const Json after = _collect_ssl_debug(in);
  EXPECT_EQ(x509_count(after), x509_count(before));
}

}  // namespace
}  // namespace talvenor::diagnostics
