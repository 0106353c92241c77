#pragma once
// Base of the core's long-lived threads (the I/O thread, the pool workers,
// the hung-thread monitor). Start, Join and IsRunning may be called from any
// thread; svc runs on the new thread. A derived class stops and joins its
// thread before its own members go away (its destructor), because the base
// destructor can only join what is left, not keep the derived part alive.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class CThread {
 public:
  // name: what the thread is called in the system's thread list (15 bytes are
  // kept); empty leaves the inherited name.
  explicit CThread(std::string name = {});
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  virtual ~CThread();

  // Spawns the thread that runs svc. 0 on success, -1 when the thread could
  // not be created or this object's thread was started and not joined yet.
  virtual int Start();
  // Asks the thread to end; the base has nothing to ask.
  virtual void Stop() {}
  // Waits for the thread to end. False when there is no thread to join (never
  // started, spawn failed, already joined) or when called from the thread
  // itself; otherwise the running flag is cleared.
  bool Join();
  // True from a successful Start until Join.
  bool IsRunning() const { return running_.load(); }
  // What svc returned, or -1 while it has not returned.
  int ExitCode() const { return exitCode_.load(); }

 protected:
  // The thread body; its result is the thread's exit code.
  virtual int svc() = 0;

 private:
  void Entry();

  const std::string name_;
  std::mutex threadMutex_;  // guards thread_ (Start and Join from any thread)
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> exitCode_{-1};
};
