#pragma once
// Where a ProxyConnection sends its events: the session (through its
// ProxyManager base). Connections call it from the connection framework's
// I/O thread, a timer thread or the reflector's caller; the session turns
// every event into a task of its control sequencer. The reconnect timer's
// expiry arrives as HandleTimeout.

#include <functional>
#include <memory>

#include "net/ITimeoutHandler.h"

class CByteStorage;
class IReflector;
class ProxyConnection;

class IProxyManager : public ITimeoutHandler {
 public:
  ~IProxyManager() override = default;
  virtual void OnConnectionClosed(const std::shared_ptr<ProxyConnection>& connection) = 0;
  // Bytes of the hub connection.
  virtual void OnConnectionData(const std::shared_ptr<CByteStorage>& data,
                                const std::shared_ptr<ProxyConnection>& connection) = 0;
  // Bytes of a local viewer connection, for its reflector slot.
  virtual void OnSlotData(const std::shared_ptr<CByteStorage>& data,
                          const std::shared_ptr<ProxyConnection>& connection) = 0;
  // Every route of the hub connection failed.
  virtual void OnHubConnectFailed(const std::shared_ptr<ProxyConnection>& connection) = 0;
  virtual void OnConnectionOpened(const std::shared_ptr<ProxyConnection>& connection) = 0;
  // The transport wrote an update the reflector sent with a completion.
  virtual void OnUpdateSent(std::function<void()> completion) = 0;
  virtual std::shared_ptr<IReflector> GetReflector() = 0;
  // The hub connection's bytes of the update just finished.
  virtual void OnUpdateComplete(int bytes) = 0;
  virtual void OnUpdateRequest() = 0;
};
