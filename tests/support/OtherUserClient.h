#pragma once
// A loopback client run by another user: a forked child drops to another
// uid, connects to 127.0.0.1:port (or [::1]:port), sends its bytes and
// reads until the server closes or kWait passes. Tests of servers that must
// refuse other users' processes use it; the parent learns whether the child
// could change uid at all (only root can) and what it received.
// Used from one thread; the child is reaped by Wait or the destructor.

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// What another user could do on this machine: work runs in a forked child
// that has dropped to uid (only root can), and its answer comes back. The
// child of a threaded process: work should make system calls only.
enum class OtherUserOutcome { kDone, kRefused, kCannotChangeUid };
OtherUserOutcome RunAsOtherUser(const std::function<bool()>& work, uid_t uid = 65534);
// The same with words: what work leaves in its text reaches said.
OtherUserOutcome RunAsOtherUser(const std::function<bool(std::string& text)>& work, std::string& said,
                                uid_t uid = 65534);
// For such work: appends the whole file to text with plain system calls
// (files under /proc have no size to read up to); false when it can't be
// opened or read.
bool AppendWholeFile(const std::string& path, std::string& text);

class OtherUserClient {
 public:
  static constexpr uid_t kNobody = 65534;

  enum Outcome {
    CANNOT_CHANGE_UID,  // the test must be skipped
    CONNECT_FAILED,
    CLOSED_BY_SERVER,   // end of stream or reset
    STILL_OPEN,         // nothing ended it within the wait
  };
  struct Result {
    Outcome outcome = CONNECT_FAILED;
    std::string received;
  };

  // Starts the child at once. ipv6: connect to ::1 instead of 127.0.0.1.
  OtherUserClient(int port, std::string bytes, uid_t uid = kNobody, bool ipv6 = false);
  ~OtherUserClient();
  OtherUserClient(const OtherUserClient&) = delete;
  OtherUserClient& operator=(const OtherUserClient&) = delete;

  // Blocks until the child has connected (true) or given up (false).
  bool WaitConnected();
  // Blocks until the child ends; once.
  Result Wait();

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // pipe: one byte once connected (or failed)
  int data_ = -1;    // pipe: what the child received
  bool waited_ = false;
  Result result_;
};

}  // namespace testsupport
