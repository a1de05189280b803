#pragma once

#include <string>
#include <vector>

namespace kalo::standin {

// A certificate with its private key, both PEM.
struct IssuedCertificate {
  std::string certificatePem;
  std::string keyPem;
};

// A throw-away certificate authority made at test time (EC P-256, one day).
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& commonName);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificatePem() const { return certificatePem_; }
  // A server certificate whose subject-alternative names are `dnsNames`.
  IssuedCertificate issue(const std::vector<std::string>& dnsNames) const;

 private:
  struct Keys;
  Keys* keys_;
  std::string certificatePem_;
};

}  // namespace kalo::standin
