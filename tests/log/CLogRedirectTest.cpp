/*
 * Sends ACE messages through the redirect and reads them back as records of the log engine. Errors
 * and warnings have to arrive in order, while lower priorities vanish. A second test checks the
 * priority mapping directly, without an engine.
 */
#include "log/CLogRedirect.h"

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <thread>

#include "log/LogEngine.h"
#include "support/LogCapture.h"

using namespace norv::log;

namespace {

TEST(CLogRedirect, ErrorsAndWarningsArriveOthersAreDropped) {
  LogEngine engine;
  // TRACE4 is the most verbose level, so a message that does not arrive was dropped by the
  // redirect and not by this handler.
  auto handler = std::make_shared<testsupport::RecordingHandler>("rec", TRACE4);
  engine.AddHandler(handler);
  handler->Clear();

  // ACE's log settings are per thread: install and log on a fresh one.
  std::thread worker([] {
    CLogRedirect::Instance().Install();
    ACE_ERROR((LM_ERROR, ACE_TEXT("ace failed %d\n"), 7));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ace debug\n")));
    ACE_DEBUG((LM_INFO, ACE_TEXT("ace info\n")));
    ACE_ERROR((LM_WARNING, ACE_TEXT("ace warning\n")));
    ACE_ERROR((LM_CRITICAL, ACE_TEXT("ace critical\n")));
  });
  worker.join();

  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, ERROR);
  EXPECT_EQ(records[0].category, GENERAL);
  // The line break at the end of the ACE message stays in the record.
  EXPECT_EQ(records[0].text, "ace failed 7\n");
  EXPECT_EQ(records[1].level, WARN);
  EXPECT_EQ(records[1].text, "ace warning\n");
  EXPECT_EQ(records[2].level, ERROR);
}

TEST(CLogRedirect, PriorityMap) {
  struct Case {
    unsigned long priority;
    // -1 stands for a priority that is not passed on.
    int level;
  } cases[] = {
      {LM_EMERGENCY, ERROR}, {LM_ALERT, ERROR}, {LM_CRITICAL, ERROR}, {LM_ERROR, ERROR},  {LM_WARNING, WARN},
      {LM_STARTUP, -1},      {LM_NOTICE, -1},   {LM_INFO, -1},        {LM_DEBUG, -1},     {LM_TRACE, -1},
      {LM_SHUTDOWN, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CLogRedirect::MapPriority(c.priority), c.level) << c.priority;
}

}  // namespace
