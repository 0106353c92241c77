#pragma once
// One STUN binding discovery of a local UDP port: its socket is bound on the
// caller's thread, the library's discovery runs on the SIP event thread, and
// the completion runs there once the discovery has ended and its socket is
// closed again (so the media side can bind the port).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "voip/SipSessionImpl.h"

struct stun_handle_s;
struct stun_discovery_s;
struct su_root_s;
struct pollfd;

namespace norv::impl {

class SipImpl::SipSessionImpl::Stun : public std::enable_shared_from_this<Stun> {
 public:
  using Completion = std::function<void(const std::shared_ptr<Stun>&, bool success)>;

  // Makes the library's handle on the event thread. Throws
  // ExceptionBase<SipSession> "stun_handle_init".
  Stun(SipImpl& parent, const std::string& server);
  ~Stun();
  Stun(const Stun&) = delete;
  Stun& operator=(const Stun&) = delete;

  // Binds the discovery socket to ip:port and starts the discovery. Throws
  // "bind", "su_task_execute" or "stun_bind".
  void Resolve(const std::string& ip, uint16_t port, Completion done);
  // Releases the handle and the socket; on the event thread.
  void Close();
  std::string GetPublicIp() const;
  int GetPublicPort() const;
  // The library's handles made and not yet destroyed, process-wide.
  static int LiveHandles();

  // The library's discovery callback: catches and logs what OnStunCb throws.
  static void OnStunCbTrampoline(void* magic, stun_discovery_s* discovery, int event);
  // The loop's wake-up for the discovery socket: hands whole binding
  // responses to the library.
  static int OnReadable(void* rootMagic, pollfd* wait, void* argument);

 private:
  void Resolve();
  void OnStunCb(stun_discovery_s* discovery, int event);
  // The end of the discovery: the library's objects go at the loop's next
  // turn (never inside their own callback), then the completion runs.
  void Finish(bool success);

  std::weak_ptr<SipImpl> parent_;
  mutable std::mutex mutex_;
  stun_handle_s* handle_ = nullptr;
  stun_discovery_s* discovery_ = nullptr;
  int socket_ = -1;
  // The socket's registration in the loop; event thread only.
  su_root_s* root_ = nullptr;
  int wait_index_ = -1;
  int public_port_ = -1;
  std::string public_ip_;
  int local_port_ = -1;
  std::string local_ip_;
  Completion done_;
  bool finished_ = false;
};

}  // namespace norv::impl
