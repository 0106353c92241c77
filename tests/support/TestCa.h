#pragma once
// A certification authority made at test time, and certificates it (or
// nobody) signs, written as PEM files into a temporary folder. No key ever
// leaves the test run.

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

class TestCa {
 public:
  struct Leaf {
    std::string certPath;  // PEM certificate
    std::string keyPath;   // PEM private key (unencrypted)
  };
  struct LeafOptions {
    std::string commonName = "localhost";
    std::vector<std::string> dnsNames{"localhost"};
    std::vector<std::string> ipAddresses{"127.0.0.1"};
    // Validity relative to now, in seconds.
    long notBeforeOffset = -3600;
    long notAfterOffset = 24 * 3600;
    bool selfSigned = false;  // not signed by this authority
  };

  // Makes the authority's key and certificate; throws std::runtime_error
  // when OpenSSL fails.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& caPath() const { return caPath_; }
  const std::string& dir() const { return dir_.path(); }
  // name: file stem of the written files.
  Leaf Issue(const std::string& name, const LeafOptions& options);
  Leaf Issue(const std::string& name) { return Issue(name, LeafOptions()); }

 private:
  struct Impl;
  Impl* impl_;
  TempDir dir_;
  std::string caPath_;
};

}  // namespace testsupport
