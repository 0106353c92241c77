/*
 * Checks the path of a kit log message: level check, formatting, masking of secrets, the category
 * prefix, and delivery to the log engine. Most tests read the result through a capture. The
 * redaction is also tested alone, and two tests log with no engine or with engines that come and
 * go under a running thread. Categories are kept per name for the whole process, so tests using
 * the same name share one.
 */
#include "platform/kit/CvlLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "log/LogEngine.h"
#include "log/LogLevel.h"
#include "platform/kit/CvlLogRedact.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

namespace {

class CvlLogTest : public ::testing::Test {
 protected:
  testsupport::LogCapture capture_;
  CvlLogCategory* category_ = CvlLogRegisterCategory("CvlTransport", "Kit transports");
};

TEST_F(CvlLogTest, KitLevelsMapOntoTheEngineAndTextsStartWithTheCategory) {
  // Nine kit levels fall on seven engine levels: sent and received share TRACE1, enter and leave
  // share TRACE4.
  struct Row {
    CvlLogLevel kit;
    int engine;
  };
  const Row rows[] = {
      {CVL_LOG_FATAL, norv::log::FATAL},   {CVL_LOG_ERROR, norv::log::ERROR},  {CVL_LOG_WARNING, norv::log::WARN},
      {CVL_LOG_INFO, norv::log::INFO},     {CVL_LOG_DEBUG, norv::log::DEBUG},  {CVL_LOG_SENT, norv::log::TRACE1},
      {CVL_LOG_RECEIVED, norv::log::TRACE1}, {CVL_LOG_ENTER, norv::log::TRACE4}, {CVL_LOG_LEAVE, norv::log::TRACE4},
  };
  for (const Row& row : rows) {
    capture_.Clear();
    CvlLogFormat(category_, row.kit, "Calling callback for partial packet received, %lu bytes, complete=%s", 12UL,
                 "TRUE");
    const auto records = capture_.Records();
    ASSERT_EQ(records.size(), 1u) << row.kit;
    EXPECT_EQ(records[0].level, row.engine) << row.kit;
    EXPECT_EQ(records[0].text, "CvlTransport: Calling callback for partial packet received, 12 bytes, complete=TRUE");
  }
}

TEST_F(CvlLogTest, RawTextKeepsItsBytes) {
  // The length is passed because the text has a NUL inside: 9 + 1 + 4 = 14 bytes. The prefix adds
  // another 14, which gives the 28 expected below.
  CvlLogRaw(category_, CVL_LOG_RECEIVED, "<packet/>\0tail", 14);
  ASSERT_EQ(capture_.Records().size(), 1u);
  EXPECT_EQ(capture_.Records()[0].text, std::string("CvlTransport: <packet/>\0tail", 28));
}

TEST_F(CvlLogTest, ADisabledLevelIsNotFormatted) {
  capture_.SetLevel(norv::log::INFO);
  capture_.Clear();
  EXPECT_TRUE(CvlLogIsEnabled(category_, CVL_LOG_INFO));
  EXPECT_FALSE(CvlLogIsEnabled(category_, CVL_LOG_DEBUG));
  // Sent maps to TRACE1, which is more detailed than DEBUG, so it is off as well.
  EXPECT_FALSE(CvlLogIsEnabled(category_, CVL_LOG_SENT));
  // %n reports whether the formatting ran.
  int written = -1;
  CvlLogFormat(category_, CVL_LOG_DEBUG, "Transaction %u: refs = %d%n", 3u, 1, &written);
  EXPECT_EQ(written, -1);
  EXPECT_TRUE(capture_.Records().empty());
  CvlLogFormat(category_, CVL_LOG_INFO, "RTT estimate initialized to %d ms%n", 2000, &written);
  // 35 is the length of the text without its 14-character prefix.
  EXPECT_EQ(written, 35);
  EXPECT_EQ(capture_.Texts(), (std::vector<std::string>{"CvlTransport: RTT estimate initialized to 2000 ms"}));
}

TEST_F(CvlLogTest, CategoriesAreRegisteredOncePerName) {
  CvlLogCategory* again = CvlLogRegisterCategory("CvlTransport", "another description");
  EXPECT_EQ(again, category_);
  // The first registration wins: the later description is dropped.
  EXPECT_STREQ(CvlLogCategoryDescription(again), "Kit transports");
  CvlLogCategory* cmcp = CvlLogRegisterCategory("CvlCmcpStack", "CMCP Signaling Stack");
  EXPECT_NE(cmcp, category_);
  EXPECT_STREQ(CvlLogCategoryName(cmcp), "CvlCmcpStack");
}

TEST_F(CvlLogTest, SecretsAreMaskedInEveryText) {
  // The secrets come in as an argument, so masking has to look at the finished text and not at the
  // format.
  CvlLogFormat(category_, CVL_LOG_SENT, "%s",
               "<packet srcUri=\"scip:host:5061;transport=TLS;norv-token=s3cr3t\" dstUri=\"scip:f\" version=\"2\">"
               "<request transactionId=\"1\"><c><dialogId><local>3</local></dialogId><auth>pa55</auth></c></request>"
               "</packet>");
  // Raw text takes another route in than formatted text and must be masked too; 45 is its full
  // length.
  CvlLogRaw(category_, CVL_LOG_RECEIVED, "<keys><salt>c2FsdA==</salt><k>a2V5</k></keys>", 45);
  EXPECT_EQ(capture_.Texts(),
            (std::vector<std::string>{
                "CvlTransport: <packet srcUri=\"scip:host:5061;transport=TLS;norv-token=***\" dstUri=\"scip:f\" "
                "version=\"2\"><request transactionId=\"1\"><c><dialogId><local>3</local></dialogId><auth>***</auth>"
                "</c></request></packet>",
                "CvlTransport: <keys><salt>***</salt><k>***</k></keys>"}));
}

TEST(CvlLogRedactTest, MasksOnlyTheSecretParts) {
  struct Row {
    const char* in;
    const char* out;
  };
  // A token counts only as a URI parameter after ";", in any case, and its value ends at the next
  // delimiter, such as ";" or ">". Elements match by their whole name without the prefix: Cvl:pw
  // is masked, key2 and kdr are not. When the end tag is missing, or is not escaped like the start
  // tag, everything to the end is masked, so a cut text does not show its secret.
  const Row rows[] = {
      {"scip:u@h:5060;norv-token=abc;transport=tcp", "scip:u@h:5060;norv-token=***;transport=tcp"},
      {"scip:h;NORV-TOKEN=abc>", "scip:h;NORV-TOKEN=***>"},
      {"scip:h;norv-token=", "scip:h;norv-token=***"},
      {"no norv-token=here", "no norv-token=here"},  // not a URI parameter
      {"<authinfo algorithm=\"x\">tok</authinfo>", "<authinfo algorithm=\"x\">***</authinfo>"},
      {"<Cvl:pw>ice-pass</Cvl:pw><ufrag>u1</ufrag>", "<Cvl:pw>***</Cvl:pw><ufrag>u1</ufrag>"},
      {"<password>p</password><key>k1</key>", "<password>***</password><key>***</key>"},
      {"<keys><kdr>3</kdr><k/><key2>v</key2></keys>", "<keys><kdr>3</kdr><k/><key2>v</key2></keys>"},
      {"<k>unterminated secret", "<k>***"},
      {"&lt;auth&gt;tok&lt;/auth&gt;&lt;ok&gt;1&lt;/ok&gt;", "&lt;auth&gt;***&lt;/auth&gt;&lt;ok&gt;1&lt;/ok&gt;"},
      // As the kit's writer escapes a carried document: only "<" and "&".
      {"<cnt>&lt;pw>hunter2&lt;/pw>&lt;u>x&lt;/u></cnt>", "<cnt>&lt;pw>***&lt;/pw>&lt;u>x&lt;/u></cnt>"},
      {"&lt;k/>&lt;k>s</k>", "&lt;k/>&lt;k>***"},
      {"<k>a<b>c</b></k>", "<k>***</k>"},
      {"plain text, nothing secret", "plain text, nothing secret"},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CvlLogRedact(row.in, std::strlen(row.in)), row.out) << row.in;
  }
}

// There is no capture here, so the calls find no engine; the test passes by getting through them.
TEST(CvlLogNoEngineTest, LoggingWithoutAnEngineDoesNothing) {
  CvlLogCategory* category = CvlLogRegisterCategory("CvlTransport", "");
  CvlLogFormat(category, CVL_LOG_ERROR, "Malformed header on packet stream");
  CvlLogRaw(category, CVL_LOG_ERROR, "x", 1);
  SUCCEED();
}

// Engines end (as each test's does) while a kit thread goes on logging (a
// loop thread of the conference stack at shutdown): a thread that found the
// engine keeps it until its record is written, as with the engine's other
// front ends, so an engine's memory is never used after it ended. The long
// text keeps the thread a while between finding the engine and writing to
// it; a sanitizer build sees any use after the end.
TEST(CvlLogNoEngineTest, AnEngineEndsWhileAKitThreadLogs) {
  // On the heap: left to the thread should it hang.
  struct Shared {
    CvlLogCategory* category = CvlLogRegisterCategory("CvlTransport", "");
    std::string text = std::string(8192, 'x');
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
  };
  auto shared = std::make_shared<Shared>();
  // The lambda holds its own reference, so the shared data outlives the test if the thread has to
  // be left behind.
  std::thread logger([shared] {
    while (!shared->stop) {
      CvlLogFormat(shared->category, CVL_LOG_INFO, "from a kit thread %s", shared->text.c_str());
      ++shared->written;
    }
  });
  int received = 0;
  bool hung = false;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  for (int i = 0; i < 200 && !hung; ++i) {
    auto engine = std::make_unique<norv::log::LogEngine>();
    auto handler = std::make_shared<testsupport::RecordingHandler>("test", norv::log::INFO);
    engine->AddHandler(handler);
    // The thread may be inside a call that began before this engine was there, so one more count
    // proves nothing. The second call starts after the first has been counted, and so finds this
    // engine.
    const int before = shared->written.load();
    // Until the other thread has logged twice, at least once into this one.
    while (shared->written.load() < before + 2 && !hung) {
      // The deadline is set once for all 200 rounds, so a thread that is stuck ends the test
      // rather than blocking it.
      hung = std::chrono::steady_clock::now() > deadline;
      std::this_thread::yield();
    }
    // Counted while the engine is still there; the handler itself is shared and would outlast it.
    received += handler->Count("CvlTransport: from a kit thread ");
    // The thread is not paused for this, so the engine can end in the middle of one of its calls.
    engine.reset();
  }
  shared->stop = true;
  if (hung) {
    // Joining a stuck thread would block for good, and destroying a joinable std::thread ends the
    // process, so it is detached first.
    logger.detach();
    FAIL() << "the kit thread hung in an engine that had ended";
  }
  logger.join();
  // Shows that the thread really wrote into these engines; without it the test could pass with
  // every message dropped.
  EXPECT_GT(received, 0);
}

}  // namespace
