#pragma once
// The proactor strategy: connections, listeners, connectors and timers on
// the completion loop, run by the I/O thread. Stateless; any thread.

#include "net/IoStrategy.h"

namespace transport {

class ProactorStrategy : public IoStrategy {
 public:
  std::unique_ptr<IConnector> CreateTCPConnector() override;
  std::unique_ptr<IConnector> CreateTLSConnector() override;
  std::shared_ptr<IListener> CreateListener(int kind) override;
  std::shared_ptr<ITimerImplementation> MakeTimerImplementation() override;
};

}  // namespace transport
