/*
 * Keeps one asio context running on the I/O thread and lets other threads hand it work. Install
 * must come before Run: it readies the context, holds it open with a work guard and records the
 * thread id that Dispatch and RunAndWait decide by. Run clears that id when it returns.
 */
#include "net/proactor/CompletionLoop.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "log/Log.h"

namespace transport::detail {

namespace {
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

std::atomic<std::thread::id> loopThread{};
std::mutex guardLock;
std::optional<WorkGuard> workGuard;  // keeps run() going while idle

// A loop that does not answer within this is taken as not running.
constexpr std::chrono::seconds kWaitForLoop{5};
}  // namespace

boost::asio::io_context& CompletionLoop::Context() {
  static auto* context = new boost::asio::io_context(1);  // never destroyed: see the header
  return *context;
}

void CompletionLoop::Install() {
  boost::asio::io_context& context = Context();
  // A context stopped by an earlier End would make run() return at once. Doing this in Run instead
  // would undo an End that came before it.
  context.restart();
  {
    std::lock_guard<std::mutex> guard(guardLock);
    workGuard.emplace(context.get_executor());
  }
  loopThread = std::this_thread::get_id();
}

int CompletionLoop::Run() {
  boost::asio::io_context& context = Context();
  for (;;) {
    try {
      context.run();
      break;
    } catch (const std::exception& e) {
      LogError("CompletionLoop: completion failed - %s", e.what());
    } catch (...) {
      LogError("CompletionLoop: completion failed - %s", "unknown exception");
    }
    // An exception leaves run() without stopping the context, so the loop goes round again unless
    // End was called meanwhile.
    if (context.stopped()) break;
  }
  loopThread = std::thread::id();
  return 0;
}

void CompletionLoop::End() {
  {
    std::lock_guard<std::mutex> guard(guardLock);
    workGuard.reset();
  }
  // Makes run() return without working off what is still queued; dropping the guard alone would
  // wait for outstanding operations.
  Context().stop();
}

bool CompletionLoop::IsLoopThread() { return loopThread.load() == std::this_thread::get_id(); }

void CompletionLoop::Post(std::function<void()> work) { boost::asio::post(Context(), std::move(work)); }

void CompletionLoop::Dispatch(std::function<void()> work) {
  if (IsLoopThread()) {
    work();
  } else {
    Post(std::move(work));
  }
}

bool CompletionLoop::RunAndWait(std::function<void()> work) {
  // Without a loop thread nothing else touches the loop's objects.
  if (IsLoopThread() || loopThread.load() == std::thread::id()) {
    work();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // After a timeout the work stays queued and may still run, so the promise is shared and whatever
  // work refers to must outlive the wait.
  Post([work = std::move(work), done] {
    work();
    done->set_value();
  });
  return finished.wait_for(kWaitForLoop) == std::future_status::ready;
}

}  // namespace transport::detail
