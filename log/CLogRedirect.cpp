/*
 * Routes warnings and errors logged by ACE into the log engine. Install hooks one shared callback
 * into the calling thread's ACE log; ACE then hands it each record, and MapPriority picks the
 * level or drops it.
 */
#include "log/CLogRedirect.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>

#include "log/LogFunctions.h"
#include "log/LogLevel.h"

class CLogRedirect::Callback : public ACE_Log_Msg_Callback {
 public:
  void log(ACE_Log_Record& record) override {
    const int level = CLogRedirect::MapPriority(record.type());
    if (level < 0) return;
    // The text goes in as an argument, so a percent sign in it isn't read as a format directive.
    LogAtLevel(level, "%s", record.msg_data());
  }
};

CLogRedirect::CLogRedirect() : callback_(std::make_unique<Callback>()) {}

CLogRedirect::~CLogRedirect() = default;

CLogRedirect& CLogRedirect::Instance() {
  static CLogRedirect instance;
  return instance;
}

void CLogRedirect::Install() {
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  log->set_flags(ACE_Log_Msg::MSG_CALLBACK);
  log->clr_flags(ACE_Log_Msg::STDERR);
  // ACE gets a bare pointer; callback_ keeps the ownership.
  log->msg_callback(callback_.get());
}

int CLogRedirect::MapPriority(unsigned long acePriority) {
  switch (acePriority) {
    case LM_ERROR:
    case LM_CRITICAL:
    case LM_ALERT:
    case LM_EMERGENCY:
      return norv::log::ERROR;
    case LM_WARNING:
      return norv::log::WARN;
    default:
      return -1;
  }
}
