/*
 * Factory methods that put the completion-loop implementations behind the transport interfaces.
 * Connectors and listeners come in two variants, told apart by the boolean given to their
 * constructor.
 */
#include "net/ProactorStrategy.h"

#include "net/proactor/ProactorConnector.h"
#include "net/proactor/ProactorListener.h"
#include "net/proactor/TimerImplementationProactor.h"

namespace transport {

std::unique_ptr<IConnector> ProactorStrategy::CreateTCPConnector() {
  return std::make_unique<detail::ProactorConnector>(false);
}

std::unique_ptr<IConnector> ProactorStrategy::CreateTLSConnector() {
  return std::make_unique<detail::ProactorConnector>(true);
}

// Kind 0 passes false and kind 1 true; for other kinds the result is null, which callers must
// test.
std::shared_ptr<IListener> ProactorStrategy::CreateListener(int kind) {
  switch (kind) {
    case 0:
      return std::make_shared<detail::ProactorListener>(false);
    case 1:
      return std::make_shared<detail::ProactorListener>(true);
    default:
      return nullptr;
  }
}

std::shared_ptr<ITimerImplementation> ProactorStrategy::MakeTimerImplementation() {
  return detail::TimerImplementationProactor::Make();
}

}  // namespace transport
