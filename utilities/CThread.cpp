#include "utilities/CThread.h"

#include <exception>
#include <system_error>

#include "log/CLogRedirect.h"
#include "log/Log.h"
#include "platform/Thread.h"

CThread::CThread(std::string name) : name_(std::move(name)) {}

CThread::~CThread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  // Destroyed on its own thread: nobody is left to join it.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

int CThread::Start() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (thread_.joinable()) return -1;
  try {
    thread_ = std::thread(&CThread::Entry, this);
  } catch (const std::system_error& e) {
    LogError("CThread::Start: cannot create thread: %s", e.what());
    return -1;
  }
  running_ = true;
  return 0;
}

bool CThread::Join() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return false;
    thread = std::move(thread_);
  }
  thread.join();
  running_ = false;
  return true;
}

void CThread::Entry() {
  // ACE keeps its log settings per thread: without this, ACE's own errors
  // on our threads would go to standard error instead of the log.
  CLogRedirect::Instance().Install();
  if (!name_.empty()) plat::thread::SetCurrentName(name_);
  // Nothing may leave a thread's top frame: that would end the process.
  try {
    exitCode_ = svc();
  } catch (const std::exception& e) {
    LogError("Thread %u ended by an exception: %s", static_cast<unsigned>(plat::thread::CurrentId()), e.what());
  } catch (...) {
    LogError("Thread %u ended by an unknown exception", static_cast<unsigned>(plat::thread::CurrentId()));
  }
}
