#pragma once
// The reactor strategy: connections, listeners, connectors and timers on
// ACE's epoll reactor, run by the I/O thread. Stateless; any thread.

#include "net/IoStrategy.h"

namespace transport {

class ReactorStrategy : public IoStrategy {
 public:
  std::unique_ptr<IConnector> CreateTCPConnector() override;
  std::unique_ptr<IConnector> CreateTLSConnector() override;
  std::shared_ptr<IListener> CreateListener(int kind) override;
  std::shared_ptr<ITimerImplementation> MakeTimerImplementation() override;
};

}  // namespace transport
