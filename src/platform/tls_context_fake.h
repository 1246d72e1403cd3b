// Certificates made at test time (EC P-256), for tests of TLS users.
#pragma once

#include <string>
#include <vector>

namespace talvenor::platform::tls {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

// A self-signed CA certificate valid from an hour ago for a day.
TestCertificate make_test_ca(const std::string& common_name);

// A server certificate signed by `issuer`, with the given DNS names and IP
// addresses as subject alternative names.
TestCertificate make_test_server_cert(const TestCertificate& issuer, const std::string& common_name,
                                      const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses = {});

}  // namespace talvenor::platform::tls
