/*
 * Carries the building thread's context to the thread running the handler.
 */
#include "utilities/Task.h"

Task::Task(Handler handler) : handler_(std::move(handler)), context_(ContextData::Current()) {}

void Task::Run() {
  ContextData::Install(context_);
  if (handler_) handler_();
}
