#pragma once
// Feeds the ACE library's own log messages into the log engine. ACE keeps
// its log settings per thread, so each thread that runs ACE code installs
// the redirect for itself; messages then arrive on the thread that logged.

#include <memory>

class CLogRedirect {
 public:
  // The process-wide redirect, made on first use.
  static CLogRedirect& Instance();

  // Points the calling thread's ACE log at the engine and stops its output
  // to stderr.
  void Install();

  // The engine level for an ACE priority bit (LM_ERROR ...), or -1 for the
  // priorities that are dropped (everything below LM_WARNING).
  static int MapPriority(unsigned long acePriority);

  ~CLogRedirect();
  CLogRedirect(const CLogRedirect&) = delete;
  CLogRedirect& operator=(const CLogRedirect&) = delete;

 private:
  CLogRedirect();
  class Callback;
  std::unique_ptr<Callback> callback_;
};
