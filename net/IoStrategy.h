#pragma once
// What differs between the I/O strategies: the classes of connectors,
// listeners and timers. Transport picks one strategy at construction; each
// strategy is one class beside this interface. Any thread may call it.

#include <memory>

class IConnector;
class IListener;
class ITimerImplementation;

namespace transport {

class IoStrategy {
 public:
  virtual ~IoStrategy() = default;
  virtual std::unique_ptr<IConnector> CreateTCPConnector() = 0;
  virtual std::unique_ptr<IConnector> CreateTLSConnector() = 0;
  // kind 0 TCP, 1 TLS; empty for any other kind.
  virtual std::shared_ptr<IListener> CreateListener(int kind) = 0;
  virtual std::shared_ptr<ITimerImplementation> MakeTimerImplementation() = 0;
};

}  // namespace transport
