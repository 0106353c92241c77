#pragma once
// A DNS server of the test's own, for the code under test to meet names that
// are answered late, never, with NXDOMAIN or with chosen records: a UDP
// socket on a 127.53.x.y address, named by a resolv.conf bound over
// /etc/resolv.conf while the fixture lives (with an nsswitch.conf that asks
// the hosts file, then DNS). The resolver is told to wait 30 seconds per try
// and to try five times, so that a held name is answered when the test says
// and not when the resolver gives up.
//
// The bind mounts happen in a private mount namespace that a program using
// this fixture enters before main, when it runs as root: every thread made
// after that sees them, nothing outside the program does. Available() says
// why not when it could not.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

class PrivateResolver {
 public:
  // How a name is answered. Names never set are answered NXDOMAIN.
  struct Answer {
    // Queries wait, unanswered, until the name is set otherwise.
    bool hold = false;
    bool nxdomain = false;
    // IPv4 texts answer A queries, IPv6 texts AAAA ones; a query of a type
    // with no record gets an empty answer.
    std::vector<std::string> addresses;
  };
  static Answer Held() { return Answer{true, false, {}}; }
  static Answer NxDomain() { return Answer{false, true, {}}; }
  static Answer Addresses(std::vector<std::string> addresses) { return Answer{false, false, std::move(addresses)}; }

  // False, with the reason, when this program has no mount namespace of its
  // own (not root, or the system refused it).
  static bool Available(std::string* why);

  PrivateResolver();
  // Answers what it still holds (NXDOMAIN), then takes its files away.
  ~PrivateResolver();
  PrivateResolver(const PrivateResolver&) = delete;
  PrivateResolver& operator=(const PrivateResolver&) = delete;

  // False, with error(), when the server or its files could not be set up.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // From now on; queries held for the name are answered by it at once,
  // unless it holds them too.
  void Set(const std::string& name, const Answer& answer);
  // The queries of the type (1 A, 28 AAAA) that arrived for the name.
  int Queries(const std::string& name, uint16_t type = 1) const;
  // Waits until that many have arrived; false only when the test hangs.
  bool WaitForQueries(const std::string& name, int count = 1, uint16_t type = 1) const;

 private:
  struct Waiting {
    std::string query;
    std::vector<unsigned char> from;  // the sender's sockaddr
  };

  void Serve();
  void Reply(const std::string& query, const std::vector<unsigned char>& from, const Answer& answer);
  std::string Setup();

  TempDir files_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::string address_;
  bool mountedResolv_ = false;
  bool mountedNss_ = false;
  std::string error_;
  std::thread server_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::vector<Waiting>> held_;
  std::map<std::string, int> queries_;  // "name type"
};

}  // namespace testsupport
