#pragma once
// The log handler that copies every FATAL and ERROR record to the web UI as a
// PL_LOG request.
//
// Write runs inside the log engine's dispatch, under the engine's mutex, and
// must not take the controller's or a connection's locks there: another
// thread may hold one of those while it logs. So Write only queues the text;
// a thread of the proxy's own hands it to the remote logger outside the
// engine's lock.

#include <memory>
#include <thread>

#include "controller/IRemoteLogger.h"
#include "log/LogEngine.h"

class FlashLogProxy : public norv::log::LogEventHandler {
 public:
  static const char kName[];  // "FlashProxy"

  explicit FlashLogProxy(std::weak_ptr<IRemoteLogger> logger);
  ~FlashLogProxy() override;
  FlashLogProxy(const FlashLogProxy&) = delete;
  FlashLogProxy& operator=(const FlashLogProxy&) = delete;

  void Write(const norv::log::LogRecord& record) override;

  // Sends what is queued, then ends the sending thread; later records are
  // dropped. Call after the handler left the engine. Called on the sending
  // thread itself (the last owner of the logger may go there), it returns at
  // once and the thread ends by itself.
  void Stop();

 private:
  struct Queue;
  static void Run(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> m_queue;  // shared with the sending thread
  std::thread m_sender;
};
