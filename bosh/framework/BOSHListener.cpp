/*
 * Hands inbound tunnel sessions to the acceptor given to Open, and lets the owner free that
 * acceptor after Close. Open shares a fresh Target with the tunnel listener's callback, which
 * counts itself in handingOver while the session handler runs; Close clears the acceptor and waits
 * for the count to reach 0. The listener's mutex_ guards its two pointers, and the Target's mutex
 * guards the acceptor and the count. Neither is held while the session handler runs.
 */
#include "bosh/framework/BOSHListener.h"

#include <ace/INET_Addr.h>

#include <exception>
#include <string>
#include <utility>

#include "bosh/common/session.h"
#include "bosh/common/ssl.h"
#include "bosh/framework/BOSHConnection.h"
#include "bosh/server/listener.h"
#include "log/LogFunctions.h"
#include "net/Connection.h"
#include "net/ListenerTlsContext.h"
#include "net/Transport.h"

namespace transport {

namespace {

// The tunnel's view of the process's listener context (certificate and
// key); it keeps that OpenSSL context alive as long as any tunnel holds it.
std::shared_ptr<const bosh::ssl::context> ServerTlsContext() {
  std::shared_ptr<ssl_ctx_st> native = ListenerTlsContext::Get();
  if (!native) return nullptr;
  // The wrapper is built on a raw pointer, so the deleter captures native: the OpenSSL reference
  // is dropped after the wrapper is deleted.
  return std::shared_ptr<const bosh::ssl::context>(new bosh::ssl::context(native.get()),
                                                   [native](const bosh::ssl::context* c) { delete c; });
}

std::mutex g_hookMutex;
std::function<void()> g_closeWaitHook;

// The target whose session this thread is handing over, if any: a Close
// from inside the hand-over must not wait for it.
thread_local const void* t_handingOverTo = nullptr;

}  // namespace

void BOSHListener::SetCloseWaitHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_closeWaitHook = std::move(hook);
}

BOSHListener::BOSHListener(boost::asio::io_context& io, SessionHandler onSession)
    : io_(io), onSession_(std::move(onSession)) {}

BOSHListener::~BOSHListener() { Close(); }

bool BOSHListener::Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) {
  // The old listener goes first, so a failed Open leaves nothing listening.
  Close();
  char host[INET6_ADDRSTRLEN + 1] = {};
  local.get_host_addr(host, sizeof host);
  const std::string port = std::to_string(local.get_port_number());
  // A new Target for every Open: a late session of the previous listener still sees its own
  // Target, whose acceptor is null, and cannot reach the new acceptor.
  auto target = std::make_shared<Target>();
  target->acceptor = acceptor;
  SessionHandler onSession = onSession_;
  std::unique_ptr<bosh::server::listener> listener;
  try {
    listener = std::make_unique<bosh::server::listener>(
        io_, host, port,
        [target, onSession](const bosh::session& session) {
          IConnectionAcceptor* to;
          {
            // Check and count happen under one lock: Close either clears the acceptor first and
            // the session is dropped, or finds the count raised and waits.
            std::lock_guard<std::mutex> lock(target->mutex);
            to = target->acceptor;
            if (to == nullptr || !onSession) return;
            ++target->handingOver;
          }
          // A destructor does the counting down so that an exception from onSession cannot leave
          // Close waiting forever. It also restores the outer target, for a hand-over nested in
          // another one on this thread.
          struct Done {
            Target& target;
            const void* outer;
            ~Done() {
              t_handingOverTo = outer;
              std::lock_guard<std::mutex> lock(target.mutex);
              --target.handingOver;
              target.handedOver.notify_all();
            }
          } done{*target, t_handingOverTo};
          t_handingOverTo = target.get();
          onSession(to, session);
        },
        ServerTlsContext());
  } catch (const std::exception& e) {
    LogError("Failed to open TCP acceptor at port %s error: %s", detail::AddressText(local).c_str(), e.what());
    return false;
  }
  // The callback uses its own captured target, so a session that arrives before these members are
  // set is served too.
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
  target_ = std::move(target);
  return true;
}

void BOSHListener::Close() {
  std::unique_ptr<bosh::server::listener> listener;
  std::shared_ptr<Target> target;
  {
    // Moving both out makes a repeated Close find no target and return. The old listener is
    // destroyed on return, after the wait and with no lock held.
    std::lock_guard<std::mutex> lock(mutex_);
    listener = std::move(listener_);
    target = std::move(target_);
  }
  if (!target) return;
  std::unique_lock<std::mutex> lock(target->mutex);
  target->acceptor = nullptr;
  // The owner may free the acceptor once this returns.
  if (target->handingOver == 0 || t_handingOverTo == target.get()) return;
  lock.unlock();
  {
    std::lock_guard<std::mutex> hookLock(g_hookMutex);
    // Runs with g_hookMutex held, so the hook must not call SetCloseWaitHookForTest.
    if (g_closeWaitHook) g_closeWaitHook();
  }
  lock.lock();
  // The predicate is tested before sleeping, so a hand-over that finished while the lock was
  // released is not missed.
  target->handedOver.wait(lock, [&] { return target->handingOver == 0; });
}

unsigned short BOSHListener::GetPort() {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 when nothing is open.
  return listener_ ? listener_->local_endpoint().port() : 0;
}

void InstallBoshListeners(BOSHListener::SessionHandler onSession) {
  Transport::SetBoshListenerFactory([onSession](boost::asio::io_context& io) -> std::shared_ptr<IListener> {
    return std::make_shared<BOSHListener>(io, onSession);
  });
}

void InstallBoshListeners() {
  InstallBoshListeners([](IConnectionAcceptor* acceptor, const bosh::session& session) {
    auto connection = std::make_shared<BOSHConnection>(acceptor, session);
    // Start runs within the counted hand-over, so a Close on another thread waits until it
    // returns.
    connection->Start();
  });
}

}  // namespace transport
