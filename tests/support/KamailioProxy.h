#pragma once
// kamailio run by a test as the SIP registrar and record-routing proxy in
// front of the called party, on 127.0.0.1 (UDP and TCP on one free port),
// from a configuration written into a folder of its own. It keeps
// registrations in memory, challenges every INVITE that opens a dialog for
// the realm "norv.test" against its table of users, answers the users
// "busy" 486 and "decline" 603, and 404 any other user that has not
// registered; what it relays it record-routes. Each request it sees is one
// "SEEN" line of its log, and each one it relays by its route set one
// "ROUTED" line. Stopped with the object (and with the test program).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

class KamailioProxy {
 public:
  // users: name -> password for the digest. challengeInDialog: a From user
  // whose re-INVITEs and BYEs in a dialog are challenged too; its nonces then
  // go stale after a second.
  explicit KamailioProxy(const std::map<std::string, std::string>& users, const std::string& challengeInDialog = "");
  ~KamailioProxy();
  KamailioProxy(const KamailioProxy&) = delete;
  KamailioProxy& operator=(const KamailioProxy&) = delete;

  // Whether it runs and listens.
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // "sip:user@127.0.0.1:port".
  std::string Uri(const std::string& user) const;
  // Its log so far.
  std::string Log() const;
  // The log's "SEEN" and "ROUTED" lines, in order, without their prefix:
  // "SEEN METHOD ruri=... cseq=N src=ip:port route=[...]".
  std::vector<std::string> Requests() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = 0;
  bool ready_ = false;
};

}  // namespace testsupport
