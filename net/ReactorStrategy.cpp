/*
 * Picks the reactor class behind each kind of transport object and hands it back not yet connected
 * or listening.
 */
#include "net/ReactorStrategy.h"

#include "net/TCPConnector.h"
#include "net/TCPListener.h"
#include "net/TLSConnector.h"
#include "net/TLSListener.h"
#include "net/detail/TimerImplementationReactor.h"

namespace transport {

std::unique_ptr<IConnector> ReactorStrategy::CreateTCPConnector() { return std::make_unique<TCPConnector>(); }

// Made without a context, so its connects use the process-wide client context.
std::unique_ptr<IConnector> ReactorStrategy::CreateTLSConnector() { return std::make_unique<TLSConnector>(); }

// Any kind but 0 and 1 gives null, which the caller must test for.
std::shared_ptr<IListener> ReactorStrategy::CreateListener(int kind) {
  switch (kind) {
    case 0:
      return std::make_shared<TCPListener>();
    case 1:
      return std::make_shared<TLSListener>();
    default:
      return nullptr;
  }
}

std::shared_ptr<ITimerImplementation> ReactorStrategy::MakeTimerImplementation() {
  return detail::TimerImplementationReactor::Make();
}

}  // namespace transport
