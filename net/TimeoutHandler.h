#pragma once
// An ITimeoutHandler that runs a stored function, for timer users without a
// handler class of their own.

#include <functional>
#include <utility>

#include "net/ITimeoutHandler.h"

class TimeoutHandler : public ITimeoutHandler {
 public:
  explicit TimeoutHandler(std::function<void()> function) : function_(std::move(function)) {}
  void HandleTimeout(const ACE_Time_Value&) override {
    if (function_) function_();
  }

 private:
  std::function<void()> function_;
};
