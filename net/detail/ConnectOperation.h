#pragma once
// One non-blocking TCP connect of the reactor strategy, completed by write
// readiness or failed by its time limit. Threads: Start on any thread; the
// outcome is reported on the I/O thread, except a connect that cannot start,
// which is reported on the caller's thread before Start returns.

#include <ace/Event_Handler.h>

#include <functional>
#include <memory>
#include <string>

class ACE_INET_Addr;
class IConnectResultHandler;

namespace transport::detail {

// Reads "host:port" or "port" as an IPv4 address, "[address]:port" as an
// IPv6 one; false when it can't. host receives the host part (empty for a
// port alone), without brackets.
bool ParseAddress(const std::string& text, ACE_INET_Addr& address, std::string* host);

// The lines of a connect by text that ends before it starts, naming the
// connector and the text: which ("local", "remote") can't be read, or the
// remote's name did not resolve.
void LogUnreadableAddress(const char* owner, const char* which, const std::string& text);
void LogUnresolvedName(const char* owner, const std::string& remote);

// The reactor connectors' connect by text: reads local, looks remote up
// without keeping the caller waiting, and hands start the remote's address
// and its host part (empty for a port alone), on the caller's thread or the
// look-up's. A text that can't be read fails the handler at once; a name
// that did not resolve fails it on the I/O thread, as a failed connect does.
using StartConnect =
    std::function<void(const ACE_INET_Addr& remote, const ACE_INET_Addr& local, const std::string& host)>;
void ConnectByText(const char* owner, const std::shared_ptr<IConnectResultHandler>& handler,
                   const std::string& remote, const std::string& local, StartConnect start);

class ConnectOperation : public ACE_Event_Handler, public std::enable_shared_from_this<ConnectOperation> {
 public:
  using Connected = std::function<void(int fd)>;
  using Failed = std::function<void()>;

  // owner: the connector's name for the log line ("TCPConnector").
  static void Start(const char* owner, const ACE_INET_Addr& remote, const ACE_INET_Addr& local,
                    Connected connected, Failed failed);

  // remote: the address text the failure line names.
  ConnectOperation(int fd, const char* owner, std::string remote, Connected connected, Failed failed);
  ~ConnectOperation() override;
  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_output(ACE_HANDLE) override;
  int handle_input(ACE_HANDLE) override;
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override;
  int handle_timeout(const ACE_Time_Value&, const void*) override;

 private:
  void Arm();
  void Check();
  // error: the connect's errno; 0 for success.
  void Finish(int error);

  int fd_;
  const char* owner_;
  std::string remote_;
  Connected connected_;
  Failed failed_;
  bool registered_ = false;
  long timer_ = -1;
  bool done_ = false;
  std::shared_ptr<ConnectOperation> self_;
};

}  // namespace transport::detail
