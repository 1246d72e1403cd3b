/*
 * Pins down how URLs are accepted, normalised and matched against a list of hosts. One table
 * drives strict_https through accepted spellings with their canonical form and through refused
 * ones. The later tests check that host_of and https_url_on_hosts turn a refused or absent URL
 * into an empty name or false.
 */
#include "update/url_safety.h"

#include <gtest/gtest.h>

namespace talvenor::update {
namespace {

struct Case {
  const char* url;
  const char* canon;  // nullptr: refused
};

TEST(UrlSafety, StrictHttpsAcceptsPlainAddressesAndRefusesTheRest) {
  // Ports are rewritten as numbers: 00080 becomes 80, an explicit 443 stays, a bare colon goes and
  // 65536 is refused. Dot segments and double slashes stay as written. A fragment is dropped from
  // the result, yet a space inside it still refuses the URL.
  const Case cases[] = {
      {"https://Example.COM/a/B?x=1#frag", "https://example.com/a/B?x=1"},
      {"HTTPS://h.test", "https://h.test/"},
      {"https://h.test?q=1", "https://h.test/?q=1"},
      {"https://h.test:443/x", "https://h.test:443/x"},
      {"https://h.test:00080/x", "https://h.test:80/x"},
      {"https://h.test:/x", "https://h.test/x"},
      {"https://h.test/x?", "https://h.test/x"},
      {"https://h.test/x#", "https://h.test/x"},
      {"https://h.test/a/../b//c", "https://h.test/a/../b//c"},
      {"https://h.test/x?u=a@b", "https://h.test/x?u=a@b"},
      {"https://127.0.0.1:8443/f/", "https://127.0.0.1:8443/f/"},
      {"", nullptr},
      {"http://h.test/", nullptr},
      {"ftp://h.test/", nullptr},
      {"h.test/x", nullptr},
      {"https://u@h.test/", nullptr},
      {"https://@h.test/", nullptr},
      {"https://u:p@h.test/", nullptr},
      {"https://h.test:65536/", nullptr},
      {"https://h.test:8a/", nullptr},
      {"https://h.test:1:2/", nullptr},
      {"https:///x", nullptr},
      {"https:/x", nullptr},
      {"https://[::1]/", nullptr},
      {"https://[::1/", nullptr},
      {"https://h%zz.test/", nullptr},
      {"https://h%4.test/", nullptr},
      {"https://h.test/a b", nullptr},
      {"https://h.test/a\tb", nullptr},
      {"https://h.test/a\\b", nullptr},
      {"https://h.test/\x7f", nullptr},
      {"https://h.test/caf\xc3\xa9", nullptr},
      {"https://h.test/#a b", nullptr},
  };
  for (const auto& c : cases) {
    auto got = strict_https(std::string_view(c.url));
    if (c.canon == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.url << " -> " << got.value_or("");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional; a failure here
      // ends the test and skips the remaining cases.
      ASSERT_TRUE(got.has_value()) << c.url;
      EXPECT_EQ(*got, c.canon) << c.url;
    }
  }
  EXPECT_FALSE(strict_https(std::nullopt));
}

TEST(UrlSafety, HostOfIsLowerCaseOrEmptyForARefusal) {
  EXPECT_EQ(host_of("https://Rel.Test:9/x"), "rel.test");
  EXPECT_EQ(host_of("http://rel.test/"), "");
  EXPECT_EQ(host_of(std::nullopt), "");
}

TEST(UrlSafety, HttpsUrlOnHostsComparesTrimmedLowerCaseNamesOnly) {
  // The port takes no part in the match, and the list entry is trimmed and lower-cased first.
  EXPECT_TRUE(https_url_on_hosts("https://rel.test:1234/x", {"  REL.test  "}));
  EXPECT_FALSE(https_url_on_hosts("https://rel.test/x", {}));
  EXPECT_FALSE(https_url_on_hosts("https://rel.test/x", {"", "   ", "other.test"}));
  // Names must match whole: listing a domain does not admit its subdomains.
  EXPECT_FALSE(https_url_on_hosts("https://sub.rel.test/x", {"rel.test"}));
  EXPECT_FALSE(https_url_on_hosts("http://rel.test/x", {"rel.test"}));
  EXPECT_FALSE(https_url_on_hosts(std::nullopt, {"rel.test"}));
}

}  // namespace
}  // namespace talvenor::update
