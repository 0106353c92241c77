#include "support/TiedSpawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// The parent-death signal comes when the thread that forked ends, not the
// process: a helper started from a worker thread would die with it, a peer
// gone in the middle of a test. Every fork therefore happens on one thread
// that lives as long as the process, whichever thread asks for it.
class ForkThread {
 public:
  // This process's; a process forked from ours (without our threads) gets
  // one of its own.
  static ForkThread& Current() {
    static const int registered = pthread_atfork([] { creation_.lock(); }, [] { creation_.unlock(); },
                                                 [] {
                                                   current_ = nullptr;
                                                   creation_.unlock();
                                                 });
    (void)registered;
    std::lock_guard<std::mutex> lock(creation_);
    // Never destroyed: the thread runs until the process ends.
    if (current_ == nullptr) current_ = new ForkThread;
    return *current_;
  }

  // Runs work on the fork thread; returns once it has.
  void Run(const std::function<void()>& work) {
    Job job{&work, false};
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    changed_.notify_all();
    changed_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done;
  };

  ForkThread() { std::thread([this] { Serve(); }).detach(); }

  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job->work)();
      lock.lock();
      job->done = true;
      changed_.notify_all();
    }
  }

  // A forked child has only the thread that forked: the fork thread is not
  // its own, and no other thread may hold the lock around a fork.
  inline static ForkThread* current_ = nullptr;
  inline static std::mutex creation_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;
};

// In the child: fd as number there, or /dev/null.
bool Place(int fd, int there, int nullFlags) {
  if (fd < 0) fd = open("/dev/null", nullFlags | O_CLOEXEC);
  if (fd < 0) return false;
  // dup2 onto itself would keep close-on-exec.
  return fd == there ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, there) == there;
}

}  // namespace

pid_t SpawnTied(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnFds& fds,
                int deathSignal) {
  if (argv.empty()) return 0;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  // Tells whether the exec failed: the pipe closes on exec.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return 0;
  const pid_t parent = getpid();
  pid_t pid = -1;
  ForkThread::Current().Run([&] {
    pid = fork();
    if (pid != 0) return;
    // Only async-signal-safe calls until the exec.
    if (prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!Place(fds.in, 0, O_RDONLY) || !Place(fds.out, 1, O_WRONLY) || !Place(fds.err, 2, O_WRONLY)) _exit(127);
    for (const auto& [here, there] : fds.more)
      if (!Place(here, there, O_RDWR)) _exit(127);
    execvpe(args[0], args.data(), envp.data());
    const char failed = 1;
    (void)!write(status[1], &failed, 1);
    _exit(127);
  });
  close(status[1]);
  if (pid < 0) {
    close(status[0]);
    return 0;
  }
  char failed = 0;
  ssize_t n;
  while ((n = read(status[0], &failed, 1)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
  return pid;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace testsupport
