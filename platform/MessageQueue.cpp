#include "platform/MessageQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat::ui {
namespace {

using Clock = std::chrono::steady_clock;

// Result slot of a cross-thread Send.
struct SendState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<std::intptr_t> result;

  void Finish(std::optional<std::intptr_t> r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      result = r;
    }
    done.notify_all();
  }
};

struct Item {
  WindowId target = 0;
  Message message;
  std::shared_ptr<SendState> send;  // set for a Send
  bool quit = false;
  int exitCode = 0;
};

struct Timer {
  std::chrono::milliseconds interval;
  Clock::time_point due;
};

class Queue {
 public:
  Queue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Queue() {
    // Sends still waiting learn that nobody will answer.
    for (auto& item : items_) {
      if (item.send) item.send->Finish(std::nullopt);
    }
    ::close(wake_);
  }

  void Push(Item item);

  void SetTimer(WindowId window, int id, std::chrono::milliseconds interval) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timers_[{window, id}] = Timer{interval, Clock::now() + interval};
    }
    Wake();
  }

  void KillTimer(WindowId window, int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase({window, id});
  }

  // Forgets the window's timers and queued messages; senders waiting on it
  // are answered at once.
  void DropWindow(WindowId window) {
    std::deque<Item> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = timers_.begin(); it != timers_.end();) {
        it = it->first.first == window ? timers_.erase(it) : std::next(it);
      }
      for (auto it = items_.begin(); it != items_.end();) {
        if (!it->quit && it->target == window) {
          dropped.push_back(std::move(*it));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Payloads go before the senders learn the outcome.
    std::vector<std::shared_ptr<SendState>> senders;
    for (auto& item : dropped) {
      if (item.send) senders.push_back(std::move(item.send));
    }
    dropped.clear();
    for (auto& sender : senders) sender->Finish(std::nullopt);
  }

  void Watch(int fd, std::function<void()> fn, std::function<bool()> beforeWait) {
    watches_[fd] = Watch_{std::move(fn), std::move(beforeWait)};
  }
  void Unwatch(int fd) { watches_.erase(fd); }

  // Until a quit (its code), or until done() holds or the deadline passes
  // (nothing).
  std::optional<int> Run(const std::function<bool()>& done, std::optional<Clock::time_point> deadline);
  bool HasQuit();

 private:
  void Wake() {
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
  bool TakeItem(Item& out);
  std::size_t ItemCount();
  std::optional<Clock::time_point> NextDue();
  std::vector<std::pair<WindowId, int>> DueTimers();
  bool TakeDueTimer(const std::pair<WindowId, int>& key, Item& out);
  void WaitForWork(std::optional<Clock::time_point> nextDue);

  std::mutex mutex_;
  std::deque<Item> items_;
  std::map<std::pair<WindowId, int>, Timer> timers_;
  struct Watch_ {
    std::function<void()> onReadable;
    std::function<bool()> beforeWait;
  };
  // Touched only by the owning thread.
  std::map<int, Watch_> watches_;
  const int wake_;
};

struct WindowEntry {
  std::weak_ptr<Queue> queue;
  WindowHandler* handler = nullptr;
  std::function<void()> onDestroy;
};

// Never destroyed: a worker left running at exit (the launcher leaves one
// that will not cancel) may still post after static destruction began.
std::mutex& g_registryMutex = *new std::mutex;
std::unordered_map<WindowId, WindowEntry>& g_windows = *new std::unordered_map<WindowId, WindowEntry>;
// Above the 29 bits of X ids, so that queue-only windows and X windows
// never share an id.
std::atomic<WindowId> g_nextWindow{WindowId{1} << 32};
std::mutex& g_namesMutex = *new std::mutex;
std::unordered_map<std::string, std::uint32_t>& g_names = *new std::unordered_map<std::string, std::uint32_t>;

std::shared_ptr<Queue>& CurrentQueue() {
  thread_local std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  return queue;
}

bool Lookup(WindowId window, std::shared_ptr<Queue>* queue, WindowHandler** handler) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto it = g_windows.find(window);
  if (it == g_windows.end()) return false;
  auto q = it->second.queue.lock();
  if (!q) return false;
  if (queue) *queue = std::move(q);
  if (handler) *handler = it->second.handler;
  return true;
}

void Dispatch(Item& item) {
  WindowHandler* handler = nullptr;
  std::optional<std::intptr_t> result;
  if (Lookup(item.target, nullptr, &handler)) {
    try {
      result = handler->OnMessage(item.target, item.message);
    } catch (...) {
      // A handler's failure must not end the loop or leave a sender waiting.
      result.reset();
    }
  }
  if (item.send) item.send->Finish(result);
}

bool WindowAlive(WindowId window) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  return g_windows.count(window) != 0;
}

void Queue::Push(Item item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A window destroyed since the caller looked it up gets nothing more;
    // this closes the gap between Lookup and DropWindow.
    if (item.quit || WindowAlive(item.target)) {
      items_.push_back(std::move(item));
      item.send.reset();
    }
  }
  if (item.send) {
    auto sender = std::move(item.send);
    item.message.payload.reset();
    sender->Finish(std::nullopt);
  }
  Wake();
}

bool Queue::TakeItem(Item& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

bool Queue::HasQuit() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Item& item : items_)
    if (item.quit) return true;
  return false;
}

std::size_t Queue::ItemCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

std::optional<Clock::time_point> Queue::NextDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Clock::time_point> due;
  for (const auto& entry : timers_) {
    if (!due || entry.second.due < *due) due = entry.second.due;
  }
  return due;
}

std::vector<std::pair<WindowId, int>> Queue::DueTimers() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  std::vector<std::pair<WindowId, int>> due;
  for (const auto& [key, timer] : timers_) {
    if (timer.due <= now) due.push_back(key);
  }
  return due;
}

// False when the timer was killed, or set again to a later time, meanwhile.
bool Queue::TakeDueTimer(const std::pair<WindowId, int>& key, Item& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  auto it = timers_.find(key);
  if (it == timers_.end() || it->second.due > now) return false;
  it->second.due = now + it->second.interval;
  out = Item{};
  out.target = key.first;
  out.message.id = kMsgTimer;
  out.message.wparam = static_cast<std::uintptr_t>(key.second);
  return true;
}

void Queue::WaitForWork(std::optional<Clock::time_point> nextDue) {
  std::vector<int> buffered;
  for (const auto& [fd, watch] : watches_) {
    if (watch.beforeWait && watch.beforeWait()) buffered.push_back(fd);
  }
  for (int fd : buffered) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) continue;
    auto fn = it->second.onReadable;
    fn();
  }
  // The others are still looked at, without waiting: input always buffered
  // on one would otherwise keep them waiting for ever. Those just served
  // have had their turn.
  std::vector<pollfd> fds;
  fds.push_back({wake_, POLLIN, 0});
  for (const auto& watch : watches_) {
    if (std::find(buffered.begin(), buffered.end(), watch.first) == buffered.end()) {
      fds.push_back({watch.first, POLLIN, 0});
    }
  }
  int timeoutMs = -1;
  if (!buffered.empty()) {
    timeoutMs = 0;
  } else if (nextDue) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nextDue - Clock::now()).count();
    timeoutMs = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }
  const int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return;
  if (fds[0].revents) {
    std::uint64_t count;
    while (::read(wake_, &count, sizeof count) > 0) {
    }
  }
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    auto it = watches_.find(fds[i].fd);
    if (it == watches_.end()) continue;
    // A copy: the callback may unwatch itself or run a nested loop.
    auto fn = it->second.onReadable;
    fn();
  }
}

std::optional<int> Queue::Run(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
  auto finished = [&] { return (done && done()) || (deadline && Clock::now() >= *deadline); };
  for (;;) {
    if (finished()) return std::nullopt;
    // Each turn serves the messages queued before it, then the descriptors,
    // then each timer then due, once. A message whose handler posts the next
    // (or posts coming faster than they are handled), a timer due again by
    // the time its handler returns, or input always buffered on one
    // descriptor would otherwise keep all the rest waiting for ever.
    for (std::size_t queued = ItemCount(); queued > 0; --queued) {
      Item item;
      if (!TakeItem(item)) break;  // a nested loop took them
      if (item.quit) return item.exitCode;
      Dispatch(item);
      if (done && done()) return std::nullopt;
    }
    // Messages still queued are looked at next turn, without waiting now.
    std::optional<Clock::time_point> due = ItemCount() > 0 ? std::optional<Clock::time_point>(Clock::now()) : NextDue();
    if (deadline && (!due || *deadline < *due)) due = deadline;
    WaitForWork(due);
    for (const auto& key : DueTimers()) {
      Item item;
      if (TakeDueTimer(key, item)) Dispatch(item);
    }
  }
}

}  // namespace

WindowId Create(WindowHandler* handler) {
  const WindowId id = g_nextWindow.fetch_add(1);
  std::lock_guard<std::mutex> lock(g_registryMutex);
  g_windows[id] = WindowEntry{CurrentQueue(), handler, nullptr};
  return id;
}

bool Adopt(WindowId window, WindowHandler* handler, std::function<void()> onDestroy) {
  if (window == 0) return false;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  return g_windows.emplace(window, WindowEntry{CurrentQueue(), handler, std::move(onDestroy)}).second;
}

void Destroy(WindowId window) {
  std::shared_ptr<Queue> queue;
  std::function<void()> onDestroy;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_windows.find(window);
    if (it == g_windows.end()) return;
    queue = it->second.queue.lock();
    onDestroy = std::move(it->second.onDestroy);
    g_windows.erase(it);
  }
  if (queue) queue->DropWindow(window);
  if (onDestroy) onDestroy();
}

bool IsWindow(WindowId window) { return window != 0 && Lookup(window, nullptr, nullptr); }

WindowHandler* SetHandler(WindowId window, WindowHandler* handler) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto it = g_windows.find(window);
  if (it == g_windows.end() || !handler) return nullptr;
  WindowHandler* previous = it->second.handler;
  it->second.handler = handler;
  return previous;
}

bool Post(WindowId window, Message message) {
  std::shared_ptr<Queue> queue;
  if (!Lookup(window, &queue, nullptr)) return false;
  Item item;
  item.target = window;
  item.message = std::move(message);
  queue->Push(std::move(item));
  return true;
}

std::optional<std::intptr_t> Send(WindowId window, Message message, std::chrono::milliseconds timeout) {
  std::shared_ptr<Queue> queue;
  WindowHandler* handler = nullptr;
  if (!Lookup(window, &queue, &handler)) return std::nullopt;
  if (queue == CurrentQueue()) {
    try {
      return handler->OnMessage(window, message);
    } catch (...) {
      return std::nullopt;
    }
  }
  auto state = std::make_shared<SendState>();
  Item item;
  item.target = window;
  item.message = std::move(message);
  item.send = state;
  queue->Push(std::move(item));
  // Only the waiter and the slot remain: the target may end meanwhile.
  queue.reset();
  std::unique_lock<std::mutex> lock(state->mutex);
  if (timeout.count() > 0) {
    if (!state->done.wait_for(lock, timeout, [&] { return state->finished; })) return std::nullopt;
  } else {
    state->done.wait(lock, [&] { return state->finished; });
  }
  return state->result;
}

std::uint32_t RegisterMessage(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_namesMutex);
  auto [it, added] = g_names.emplace(std::string(name), 0);
  if (added) it->second = kFirstRegisteredMessage + static_cast<std::uint32_t>(g_names.size() - 1);
  return it->second;
}

int RunLoop() {
  // Held for the loop's length so that the queue outlives nested callbacks.
  auto queue = CurrentQueue();
  return *queue->Run(nullptr, std::nullopt);
}

std::optional<int> RunLoopUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  auto queue = CurrentQueue();
  return queue->Run(done, deadline);
}

bool QuitQueued() { return CurrentQueue()->HasQuit(); }

void PostQuit(int exitCode) {
  Item item;
  item.quit = true;
  item.exitCode = exitCode;
  CurrentQueue()->Push(std::move(item));
}

bool PostQuitTo(WindowId window, int exitCode) {
  std::shared_ptr<Queue> queue;
  if (!Lookup(window, &queue, nullptr)) return false;
  Item item;
  item.quit = true;
  item.exitCode = exitCode;
  queue->Push(std::move(item));
  return true;
}

void SetTimer(WindowId window, int id, std::chrono::milliseconds interval) {
  std::shared_ptr<Queue> queue;
  if (Lookup(window, &queue, nullptr)) queue->SetTimer(window, id, interval);
}

void KillTimer(WindowId window, int id) {
  std::shared_ptr<Queue> queue;
  if (Lookup(window, &queue, nullptr)) queue->KillTimer(window, id);
}

void WatchFd(int fd, std::function<void()> onReadable, std::function<bool()> beforeWait) {
  CurrentQueue()->Watch(fd, std::move(onReadable), std::move(beforeWait));
}

void UnwatchFd(int fd) { CurrentQueue()->Unwatch(fd); }

}  // namespace plat::ui
