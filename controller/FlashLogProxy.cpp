/*
 * Forwards severe log records to a remote logger through a queue, so the logging thread does not
 * wait for the send. Write appends under the mutex and wakes the thread running Run, which takes
 * out one text at a time. Stop sets the flag and lets Run finish the backlog first.
 */
#include "controller/FlashLogProxy.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "log/LogLevel.h"
#include "platform/Thread.h"

const char FlashLogProxy::kName[] = "FlashProxy";

struct FlashLogProxy::Queue {
  std::weak_ptr<IRemoteLogger> logger;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> texts;  // under mutex
  bool stopping = false;          // under mutex
  std::thread::id sender;         // set before the handler is registered
};

FlashLogProxy::FlashLogProxy(std::weak_ptr<IRemoteLogger> logger)
    : LogEventHandler(kName, norv::log::NOTICE, norv::log::ALL_CATEGORIES), m_queue(std::make_shared<Queue>()) {
  m_queue->logger = std::move(logger);
  m_sender = std::thread(&FlashLogProxy::Run, m_queue);
  m_queue->sender = m_sender.get_id();
}

FlashLogProxy::~FlashLogProxy() { Stop(); }

void FlashLogProxy::Write(const norv::log::LogRecord& record) {
  if (record.level >= norv::log::WARN) return;
  // An error logged by the forwarding itself would come round again.
  if (std::this_thread::get_id() == m_queue->sender) return;
  {
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    if (m_queue->stopping) return;
    m_queue->texts.push_back(record.text);
  }
  m_queue->wake.notify_one();
}

void FlashLogProxy::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    m_queue->stopping = true;
  }
  m_queue->wake.notify_one();
  // Already joined or detached, as when the destructor follows an explicit Stop.
  if (!m_sender.joinable()) return;
  if (m_sender.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. Run's own shared pointer keeps the queue alive after the proxy
    // is gone.
    m_sender.detach();
  } else {
    m_sender.join();
  }
}

void FlashLogProxy::Run(const std::shared_ptr<Queue>& queue) {
  plat::thread::SetCurrentName("FlashLogProxy");
  std::unique_lock<std::mutex> lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [&] { return queue->stopping || !queue->texts.empty(); });
    // Empty here means stopping, so texts queued before Stop still go out.
    if (queue->texts.empty()) return;
    std::string text = std::move(queue->texts.front());
    queue->texts.pop_front();
    // Log runs unlocked: Write can go on queueing, and a Stop reached from this thread can take
    // the mutex.
    lock.unlock();
    if (std::shared_ptr<IRemoteLogger> logger = queue->logger.lock()) logger->Log(IRemoteLogger::ERROR, text);
    lock.lock();
  }
}
