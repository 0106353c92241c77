// The SIP code takes the machine's address from the machine's name. Where
// the hosts file does not name the machine (a fresh CI machine), that look-up
// goes to the machine's DNS, seconds per try when it is slow or gone, and a
// session then fails to start: here a DNS server of the program's own answers
// the name, and every other name at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "support/PrivateResolver.h"

namespace {

class HostNameAnsweredHere : public testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    if (!testsupport::PrivateResolver::Available(&why)) return;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return;
    dns_ = std::make_unique<testsupport::PrivateResolver>();
    dns_->Set(host, testsupport::PrivateResolver::Addresses({"127.0.0.1"}));
  }
  void TearDown() override { dns_.reset(); }

 private:
  std::unique_ptr<testsupport::PrivateResolver> dns_;
};

testing::Environment* const kHostName = testing::AddGlobalTestEnvironment(new HostNameAnsweredHere);

}  // namespace
