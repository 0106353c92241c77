/*
 * Asks a STUN server how one local UDP port looks from outside, on the SIP event loop. The
 * constructor makes the library handle there; Resolve binds a socket to the port, registers it
 * with the loop and starts the discovery. Replies are read and checked by OnReadable, then passed
 * to the library, whose events return through the trampoline to OnStunCb. A final event goes to
 * Finish, which lets a timer close everything and then run the caller's completion. Handle and
 * loop registration are used on the loop, while mutex_ guards the addresses and the completion
 * shared with other threads.
 */
#include "voip/SipSessionImplStun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sofia-sip/stun.h>
#include <sofia-sip/stun_tag.h>
#include <sofia-sip/su_wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "log/Log.h"
#include "platform/NetAddress.h"

namespace norv::impl {

namespace {

// Changes only together with handle_, so a handle that outlives its loop stays counted.
std::atomic<int> g_live_handles{0};

// The end of a discovery, run at the loop's next turn.
struct Ending {
  // Shared ownership keeps the discovery alive until the timer has run, even if every other owner
  // lets go meanwhile.
  std::shared_ptr<SipImpl::SipSessionImpl::Stun> stun;
  bool success = false;
};

void StunEvent(stun_discovery_magic_t* magic, stun_handle_t*, stun_discovery_t* discovery, stun_action_t,
               stun_state_t event) {
  SipImpl::SipSessionImpl::Stun::OnStunCbTrampoline(magic, discovery, static_cast<int>(event));
}

// Whether a datagram is a whole STUN binding response: its header's length
// is what arrived, and its attributes fill it exactly. The library's own
// reader mishandles truncated messages, so only these reach it.
bool IsWholeBindingResponse(const unsigned char* data, std::size_t size) {
  // The upper bound equals OnReadable's buffer. A longer datagram is cut to 1500 bytes there and
  // then fails the length check: one of 1600 bytes announces 1580, not 1480.
  if (size < 20 || size > 1500) return false;
  const unsigned type = (data[0] << 8) | data[1];
  const std::size_t length = (data[2] << 8) | data[3];
  // Success and error responses both pass, since the library has to see a refusal too.
  if ((type != 0x0101 && type != 0x0111) || length != size - 20 || length % 4 != 0) return false;
  std::size_t at = 20;
  while (at < size) {
    if (size - at < 4) return false;
    const std::size_t attribute = (data[at + 2] << 8) | data[at + 3];
    // Attributes are padded to four bytes, so a length of 5 takes up 8. In a 32-byte message the
    // first attribute starts at 20: length 8 ends exactly at 32 and passes, while length 12
    // exceeds the 8 bytes left and is refused.
    const std::size_t padded = (attribute + 3) & ~std::size_t{3};
    if (padded > size - at - 4) return false;
    at += 4 + padded;
  }
  return at == size;
}

}  // namespace

int SipImpl::SipSessionImpl::Stun::OnReadable(void*, pollfd* wait, void* argument) {
  auto* stun = static_cast<Stun*>(argument);
  su_wait_events(wait, stun->socket_);
  unsigned char datagram[1500];
  su_sockaddr_t from{};
  socklen_t fromLength = sizeof from;
  // Must not block: this runs on the loop that serves all SIP events, and a wakeup may find
  // nothing to read.
  const ssize_t got = recvfrom(stun->socket_, datagram, sizeof datagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (got <= 0 || stun->handle_ == nullptr) return 0;
  if (!IsWholeBindingResponse(datagram, static_cast<std::size_t>(got))) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Stun::OnStunCb: Dropped a malformed STUN message of " << got
        << " bytes";
    return 0;
  }
  stun_process_message(stun->handle_, stun->socket_, &from, fromLength, datagram, static_cast<isize_t>(got));
  return 0;
}

SipImpl::SipSessionImpl::Stun::Stun(SipImpl& parent, const std::string& server)
    : parent_(parent.shared_from_this()) {
  // The lambda refers to the constructor's own arguments and handle_ is tested right after, so
  // this relies on PostTask returning only once the task has run.
  parent.PostTask([this, &parent, &server] {
    handle_ = stun_handle_init(parent.GetRoot(), STUNTAG_SERVER(server.c_str()), TAG_END());
    if (handle_ != nullptr) ++g_live_handles;
  });
  // Throwing here skips the destructor, which is fine as there is neither handle nor socket to
  // release.
  if (handle_ == nullptr) NORV_THROW(SipSession, "stun_handle_init");
}

SipImpl::SipSessionImpl::Stun::~Stun() {
  try {
    if (std::shared_ptr<SipImpl> parent = parent_.lock()) parent->PostTask([this] { Close(); });
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Stun::~Stun: Caught exception from Close(): " << e.what();
  }
  // Without the loop the library's handle cannot go; the socket still does.
  if (socket_ >= 0) ::close(socket_);
}

void SipImpl::SipSessionImpl::Stun::Resolve(const std::string& ip, uint16_t port, Completion done) {
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::impl::SipImpl::SipSessionImpl::Stun::Resolve: Trying to bind to port " << port << " on IP " << ip;
  const int socket = plat::net::OpenBoundUdpSocket(ip, port);
  if (socket < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::SipImpl::SipSessionImpl::Stun::Resolve: Failed to create UDP socket";
    }
    NORV_THROW(SipSession, "bind");
  }
  {
    // The socket is stored before anything below can throw, so that the destructor closes it on a
    // failed start.
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = socket;
    local_ip_ = ip;
    local_port_ = port;
    done_ = std::move(done);
  }
  std::shared_ptr<SipImpl> parent = parent_.lock();
  if (!parent) NORV_THROW(SipSession, "No SipImpl parent");
  // Set as the task's last step, so it stays false when the inner Resolve throws on the loop.
  bool started = false;
  try {
    parent->PostTask([this, &started] {
      Resolve();
      started = true;
    });
  } catch (const norv::ExceptionBase<SipSession>&) {
    throw;
  } catch (const std::exception&) {
    NORV_THROW(SipSession, "su_task_execute");
  }
  // The posted task logs what it caught and runs on.
  if (!started) NORV_THROW(SipSession, "stun_bind");
}

void SipImpl::SipSessionImpl::Stun::Resolve() {
  // The socket is read here, not by the library: malformed replies are
  // dropped before its reader sees them.
  std::shared_ptr<SipImpl> parent = parent_.lock();
  su_root_t* root = parent ? parent->GetRoot() : nullptr;
  su_wait_t wait[1];
  if (root == nullptr || su_wait_create(wait, socket_, SU_WAIT_IN) != 0) NORV_THROW(SipSession, "stun_bind");
  // The loop keeps a raw pointer to this object, so Close has to deregister it before the object
  // goes.
  wait_index_ = su_root_register(root, wait, &OnReadable, this, 0);
  if (wait_index_ < 0) {
    su_wait_destroy(wait);
    NORV_THROW(SipSession, "stun_bind");
  }
  // Stored only once registration succeeded; if stun_bind then fails, Close still finds what to
  // deregister.
  root_ = root;
  if (stun_bind(handle_, &StunEvent, reinterpret_cast<stun_discovery_magic_t*>(this), STUNTAG_SOCKET(socket_),
                STUNTAG_REGISTER_EVENTS(0), STUNTAG_TIMEOUT(900), TAG_END()) != 0) {
    NORV_THROW(SipSession, "stun_bind");
  }
}

// Exceptions stop here because the caller is a C library, which cannot unwind them.
void SipImpl::SipSessionImpl::Stun::OnStunCbTrampoline(void* magic, stun_discovery_s* discovery, int event) {
  auto* stun = static_cast<Stun*>(magic);
  if (stun == nullptr) return;
  try {
    stun->OnStunCb(discovery, event);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Stun::OnStunCb: Caught exception from OnStunCb: " << e.what();
    // A discovery that failed here ends as failed: the call must not wait
    // for it.
    stun->Finish(false);
  }
}

void SipImpl::SipSessionImpl::Stun::OnStunCb(stun_discovery_s* discovery, int event) {
  // True while the destructor runs, when closing the handle may still report an event. The throw
  // ends in the trampoline, and Finish then does nothing.
  if (weak_from_this().expired()) NORV_THROW(SipSession, "No self");
  if (discovery != nullptr) discovery_ = discovery;
  if (event == stun_discovery_done) {
    sockaddr_in mapped{};
    socklen_t length = sizeof mapped;
    // Only an IPv4 mapping counts as a result; any other family ends the discovery as failed.
    if (discovery == nullptr || stun_discovery_get_address(discovery, &mapped, &length) != 0 ||
        mapped.sin_family != AF_INET)
      NORV_THROW(SipSession, "stun_discovery_get_address");
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &mapped.sin_addr, text, sizeof text);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The port arrives in network order: bytes 0x13 0xC4 become 5060. Both values are set before
      // Finish, so the completion can read them.
      public_port_ = ntohs(mapped.sin_port);
      public_ip_ = text;
    }
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Stun::OnStunCb: STUN complete. Resolved " << local_ip_ << ":"
        << local_port_ << " to " << public_ip_ << ":" << public_port_;
    Finish(true);
  } else if (event == stun_discovery_timeout) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Stun::OnStunCb: STUN timed out!";
    Finish(false);
  } else if (event >= stun_error) {
    // Every state from the first error on ends the discovery.
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Stun::OnStunCb: STUN discovery error!";
    Finish(false);
  } else {
    NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Stun::OnStunCb: Unprocessed STUN event: " << event;
  }
}

// Only the first end counts. Closing is put off to a timer because this runs inside the library's
// callback, and destroying the handle here would pull it away from the code still using it.
void SipImpl::SipSessionImpl::Stun::Finish(bool success) {
  // A report that comes while the last owner lets the discovery go: nobody
  // waits for its end any more, and nothing may be thrown into the library.
  std::shared_ptr<Stun> self = weak_from_this().lock();
  if (!self || finished_) return;
  finished_ = true;
  std::shared_ptr<SipImpl> parent = parent_.lock();
  su_root_t* root = parent ? parent->GetRoot() : nullptr;
  su_timer_t* timer = root != nullptr ? su_timer_create(su_root_task(root), 1) : nullptr;
  // A raw pointer, since the timer takes only a plain argument. The callback takes ownership back,
  // or the failure branch below deletes it.
  auto* ending = new Ending{std::move(self), success};
  auto run = [](su_root_magic_t*, su_timer_t* t, su_timer_arg_t* argument) {
    std::unique_ptr<Ending> owned(reinterpret_cast<Ending*>(argument));
    su_timer_destroy(t);
    // Closed before the completion runs, so the local port is free again for whoever is told the
    // result.
    owned->stun->Close();
    Completion done;
    {
      // The completion is moved out under the lock but called after its release, so it may call
      // GetPublicIp or GetPublicPort without deadlock.
      std::lock_guard<std::mutex> lock(owned->stun->mutex_);
      done = std::move(owned->stun->done_);
      owned->stun->done_ = nullptr;
    }
    if (done) done(owned->stun, owned->success);
  };
  if (timer == nullptr || su_timer_set(timer, run, reinterpret_cast<su_timer_arg_t*>(ending)) != 0) {
    delete ending;
    if (timer != nullptr) su_timer_destroy(timer);
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipImpl::SipSessionImpl::Stun::OnStunCb: Cannot schedule the end of the discovery";
  }
}

// Belongs on the loop thread. It can run twice, after the discovery's end and from the destructor:
// each member is reset once released, so the second run finds nothing to do.
void SipImpl::SipSessionImpl::Stun::Close() {
  // The socket leaves the loop before it is closed.
  if (root_ != nullptr && wait_index_ >= 0) su_root_deregister(root_, wait_index_);
  wait_index_ = -1;
  root_ = nullptr;
  discovery_ = nullptr;
  if (handle_ != nullptr) {
    stun_handle_destroy(handle_);
    --g_live_handles;
  }
  handle_ = nullptr;
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

std::string SipImpl::SipSessionImpl::Stun::GetPublicIp() const {
  // The loop may be writing the address while another thread asks for it.
  std::lock_guard<std::mutex> lock(mutex_);
  return public_ip_;
}

int SipImpl::SipSessionImpl::Stun::GetPublicPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return public_port_;
}

int SipImpl::SipSessionImpl::Stun::LiveHandles() { return g_live_handles; }

}  // namespace norv::impl
