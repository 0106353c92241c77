/*
 * Drives a LogUploader from the command message to its reply against a local HTTPS server, and
 * checks the request, the reply, the log text and the temporary folder. The fixture connects the
 * parts: an engine writes the log to be uploaded and also feeds a recorder, the server presents a
 * certificate from a test authority, and Replies queues the answers arriving from the uploader. A
 * test usually calls Send, then ExpectReply, and often WaitIfNotFinished before counting temporary
 * files, because a reply can arrive while the uploader's thread is still running. Holding the
 * server keeps an upload in flight for as long as a test needs it. Proxies, name lookup and scarce
 * resources are set up around the uploader through the environment, limits or helper processes.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "log/LogFunctions.h"
#include "log/LogUploader.h"
#include "log/RecordingHandler.h"
#include "platform/Fs.h"
#include "platform/ScopedEnv.h"
#include "support/BoundedWait.h"
#include "support/ChildExit.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/HttpsTestServer.h"
#include "support/KerberosRealm.h"
#include "support/NetNamespace.h"
#include "support/PrivateResolver.h"
#include "support/ProxyFixture.h"
#include "support/ResourceLimits.h"
#include "support/RunProgram.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/ThreadSignals.h"

using namespace std::chrono_literals;
using testsupport::HttpsTestServer;

namespace {

// Replies are compared as whole strings, so the newline at the end here, and its absence in the
// failure reply, are part of what is checked.
const std::string kLogSent =
    "<norv><res><type>COMMAND</type><id>LOG_SENT</id><param><what>PLUGIN</what></param></res></norv>\n";
const std::string kCommandFailed =
    "<norv><res><type>ERR_NORMAL</type><id>COMMAND_FAILED</id><action></action></res>"
    "<details>SEND_LOG</details></norv>";
// The upper bound for waits that should succeed; they return as soon as the event happens.
constexpr auto kWait = testsupport::kHangLimit;

struct Reply {
  std::string text;
  int connectionId;
};

// Collects what the uploader sends to the UI.
class Replies {
 public:
  // The returned function keeps a pointer to this object, so Replies has to outlive its use by the
  // uploader. The reply is queued before the hook runs, so a test can already take it while the
  // hook holds the uploader's thread.
  LogUploader::Sender Sender() {
    return [this](const std::string& text, int id) {
      std::function<void(int)> heard;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back({text, id});
        cv_.notify_all();
        // Copied under the lock but called after it is released: a hook that blocks would
        // otherwise stop Wait and size, and one that called back into this object would deadlock.
        heard = heard_;
      }
      if (heard) heard(id);
    };
  }
  // Runs on the uploader's thread as each reply is handed over, before the
  // uploader goes on.
  void OnHeard(std::function<void(int connectionId)> heard) {
    // A null function turns the hook off. A reply that has already made its copy still runs the
    // former one.
    std::lock_guard<std::mutex> lock(mutex_);
    heard_ = std::move(heard);
  }
  // Hands out the oldest reply and removes it, so successive calls follow the order of arrival. On
  // a timeout it returns false and leaves out as it was.
  bool Wait(Reply& out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !replies_.empty(); })) return false;
    out = replies_.front();
    replies_.pop_front();
    return true;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Reply> replies_;
  std::function<void(int)> heard_;
};

// Unpacks a complete gzip stream in pieces of up to 4096 bytes: 10000 bytes of text, for instance,
// arrive as 4096, 4096 and 1808. Truncated or damaged input ends the loop with a code other than
// Z_STREAM_END, which fails the test but still returns what was unpacked.
std::string Inflate(const std::string& gz) {
  z_stream zs{};
  // 15 is the largest window size; adding 16 makes zlib expect a gzip wrapper, so a bare zlib
  // stream would be rejected.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // zlib declares next_in without const by default, though inflate does not change the input;
  // hence the cast.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof(buffer);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is the number of bytes this round
    // produced.
    out.append(buffer, sizeof(buffer) - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

class LogUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private temporary folder lands inside this test's folder.
    runtimeDir_ = dir_.File("run");
    // The variable set next points here, so the folder must exist before the uploader looks for a
    // place for its temporary files.
    ASSERT_EQ(::mkdir(runtimeDir_.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    logPath_ = dir_.File("client.log");
    // The file takes DEBUG and above, while the recorder also takes TRACE1, so a message found in
    // the recorder need not be in the uploaded file.
    engine_.AddLogFile(logPath_, norv::log::DEBUG);
    recorder_ = std::make_shared<logtest::RecordingHandler>("rec", norv::log::TRACE1);
    engine_.AddHandler(recorder_);
    // Logged once both handlers are attached, so that the file has known content to look for in
    // the upload.
    LogError("marker line of the log under upload");

    leaf_ = ca_.Issue("server");
    server_ = std::make_unique<HttpsTestServer>(leaf_.certPath, leaf_.keyPath);
    ASSERT_TRUE(server_->ok()) << server_->error();

    uploader_ = std::make_shared<LogUploader>();
    // The sender and the settings are in place before a test can send its first command. The
    // settings allow just the host "localhost" and trust the authority that issued the server's
    // certificate.
    uploader_->SetSender(replies_.Sender());
    uploader_->SetSettings({{"localhost"}, ca_.caPath()});
  }

  // The order matters: the upload ends first, then the uploader goes, then the server it talks to.
  // The check for null is needed because a failed assertion in SetUp returns before the uploader
  // is made.
  void TearDown() override {
    if (uploader_) uploader_->WaitIfNotFinished();
    uploader_.reset();
    server_.reset();
  }

  std::string Url() const { return "https://localhost:" + std::to_string(server_->port()) + "/upload"; }
  std::string Param(const std::string& url) const {
    return "<url>" + url + "</url><email>me@example.org</email>";
  }
  // The result says only whether the command was taken. How the upload went arrives later as a
  // reply that carries the same connection id.
  bool Send(const std::string& param, int connectionId = 7) {
    return uploader_->OnCommand("COMMAND", "SEND_PLUGIN_LOGS", param, connectionId);
  }
  // Files left in the private temporary folder.
  std::size_t TempFiles() const {
    // Only regular files count, so an empty private folder that remains is no leftover. If the
    // folder cannot be opened, the iterator starts at its end and the count is 0.
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(runtimeDir_, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++count;
    }
    return count;
  }
  // Takes exactly one reply, the oldest. A fatal failure in here leaves this helper only; the
  // calling test runs on.
  void ExpectReply(const std::string& text, int connectionId = 7) {
    Reply reply;
    ASSERT_TRUE(replies_.Wait(reply, kWait)) << "no reply";
    EXPECT_EQ(reply.text, text);
    EXPECT_EQ(reply.connectionId, connectionId);
  }

  // Members are destroyed in reverse order. The uploader goes before the Replies its sender points
  // to, and the folder goes last, after the engine whose log file lies in it.
  testsupport::TempDir dir_;
  std::string runtimeDir_;
  std::string logPath_;
  norv::log::LogEngine engine_;
  std::shared_ptr<logtest::RecordingHandler> recorder_;
  testsupport::TestCa ca_;
  testsupport::TestCa::Leaf leaf_;
  std::unique_ptr<HttpsTestServer> server_;
  Replies replies_;
  std::shared_ptr<LogUploader> uploader_;
};

TEST_F(LogUploaderTest, PostsTheGzippedLogAndAnswersLogSent) {
  ASSERT_TRUE(Send(Param(Url() + "?token=s3cr3t-value")));
  ExpectReply(kLogSent);

  HttpsTestServer::Request request;
  ASSERT_TRUE(server_->WaitForRequest(request, kWait));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/upload?token=s3cr3t-value");
  // The query may carry a session token: the log shows it masked.
  EXPECT_TRUE(recorder_->Contains("/upload?***"));
  EXPECT_FALSE(recorder_->Contains("s3cr3t-value"));
  const std::string contentType = request.Header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(contentType.substr(0, prefix.size()), prefix);
  // The client picks the boundary, so the expected body has to be built from the one in the
  // header.
  const std::string boundary = contentType.substr(prefix.size());

  // content_type and email, in byte order, then the file part.
  const std::string fields =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"content_type\"\r\n\r\ngzip\r\n" + "--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nme@example.org\r\n" + "--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"filedata\"; filename=\"client.log_";
  // The file name is compared only up to "client.log_", since what follows it up to ".z" is not
  // fixed.
  ASSERT_EQ(request.body.substr(0, fields.size()), fields);
  const std::string partStart = ".z\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::size_t dataStart = request.body.find(partStart);
  ASSERT_NE(dataStart, std::string::npos);
  const std::string closing = "\r\n--" + boundary + "--";
  ASSERT_GT(request.body.size(), closing.size());
  // The closing line is looked for at the very end and not searched for, because the compressed
  // data before it may hold any bytes.
  ASSERT_EQ(request.body.substr(request.body.size() - closing.size()), closing);
  const std::size_t from = dataStart + partStart.size();
  // The data lies between the part's headers and the closing line, so both are taken off the
  // body's length, the front through from and the end through closing.
  const std::string gz = request.body.substr(from, request.body.size() - closing.size() - from);

  // gzip header: deflate, a file name, modification time 0.
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);
  // This flag bit says that a file name follows the fixed ten bytes; the gzip tool reads that name
  // further down.
  EXPECT_EQ(gz[3] & 0x08, 0x08);
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));

  // The log grew while uploading; what was sent is its beginning.
  const std::string sent = Inflate(gz);
  const std::string log = testsupport::ReadFile(logPath_);
  EXPECT_NE(sent.find("marker line of the log under upload"), std::string::npos);
  // Only as many bytes as were sent are compared, which lets the log have gained lines since.
  EXPECT_EQ(log.substr(0, sent.size()), sent);

  const std::string gzPath = dir_.Write("received.gz", gz);
  // With -N, gzip lists the name stored inside the header and not "received.gz", so this checks
  // the stored name with a second program.
  testsupport::ChildProcess list({"gzip", "-lvN", gzPath});
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.ReadUntil("Norv_Zederid.log", kWait)) << list.output();
  testsupport::ChildProcess unpack({"zcat", gzPath});
  ASSERT_TRUE(unpack.ok());
  ASSERT_TRUE(unpack.ReadAtLeast(sent.size(), kWait));
  EXPECT_EQ(unpack.output(), sent);

  // The upload's thread must have ended before the folder is counted.
  uploader_->WaitIfNotFinished();
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(LogUploaderTest, HttpErrorFailsAndTheNextRequestIsServed) {
  server_->SetStatus(500);
  ASSERT_TRUE(Send(Param(Url())));
  ExpectReply(kCommandFailed);
  uploader_->WaitIfNotFinished();
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_TRUE(recorder_->Contains("LogUploader::DoSendFileCaught exception: Upload failed"));

  // The same uploader goes on without being reset, and the new connection id shows that the reply
  // belongs to the second request.
  server_->SetStatus(200);
  ASSERT_TRUE(Send(Param(Url()), 9));
  ExpectReply(kLogSent, 9);
  uploader_->WaitIfNotFinished();
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(LogUploaderTest, SecondRequestWhileBusyFailsAtOnceAndTheFirstCompletes) {
  // The server takes the request but holds its answer back, so the first upload stays busy until
  // Release.
  server_->Hold();
  ASSERT_TRUE(Send(Param(Url()), 1));
  HttpsTestServer::Request request;
  ASSERT_TRUE(server_->WaitForRequest(request, kWait));  // the first is in flight

  ASSERT_TRUE(Send(Param(Url()), 2));
  // The held first upload cannot have replied yet, so this one reply must be the refusal.
  ASSERT_EQ(replies_.size(), 1u);  // answered before OnCommand returned
  ExpectReply(kCommandFailed, 2);
  EXPECT_TRUE(
      recorder_->Contains("LogUploader::SendFile Can not send log. I'm busy processing an earlier request!"));

  server_->Release();
  ExpectReply(kLogSent, 1);
}

// Without memory for the upload's thread (lowered in a child process of the
// test's own), the request gets the failure reply and the uploader stays
// idle: once memory is back the next request is served.
TEST_F(LogUploaderTest, NoMemoryForTheUploadThreadFailsTheRequestAndTheNextIsServed) {
  // In this style the child starts the test program afresh and runs the fixture itself. A plain
  // fork would copy only the calling thread and leave the child without the threads of its
  // helpers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Assertions made in the child do not reach the parent, so a failure is printed to stderr and
  // turned into exit code 1.
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    testsupport::ChildExit(1);
  };
  // Three requests run in the child: number 1 must succeed, number 2 is sent with the address
  // space lowered and must fail, and number 3 must succeed again. The limit is lifted before the
  // result of number 2 is examined, because the checks themselves need memory.
  EXPECT_EXIT(
      {
        // An earlier upload leaves its ended thread with the uploader.
        if (!Send(Param(Url()), 1)) fail("not taken");
        Reply reply;
        if (!replies_.Wait(reply, kWait) || reply.text != kLogSent) fail("the first upload failed");
        testsupport::LoweredLimit noThread(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
        const bool taken = Send(Param(Url()), 2);
        noThread.Restore();
        if (!taken) fail("not taken without memory");
        if (!replies_.Wait(reply, kWait) || reply.text != kCommandFailed || reply.connectionId != 2) {
          fail("no failure reply: " + reply.text);
        }
        if (!Send(Param(Url()), 3)) fail("not taken with memory back");
        if (!replies_.Wait(reply, kWait) || reply.text != kLogSent) fail("not served with memory back: " + reply.text);
        testsupport::ChildExit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The web UI asks again as soon as it has the outcome, while the uploader's
// thread is still on its way out: the new request is served, whatever the
// first one's outcome was.
TEST_F(LogUploaderTest, ARequestRightAfterTheOutcomeIsServed) {
  struct Case {
    const char* name;
    int firstStatus;
    std::string firstReply;
  };
  const Case cases[] = {{"after LOG_SENT", 200, kLogSent}, {"after COMMAND_FAILED", 500, kCommandFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetStatus(c.firstStatus);
    testsupport::ThreadSignals signals;
    bool heard = false;
    // Runs on the uploader's thread and blocks there, so that the thread cannot finish before the
    // second request is decided. For connection 2 it returns at once.
    replies_.OnHeard([&](int connectionId) {
      if (connectionId != 1) return;
      signals.Set([&] { heard = true; });
      // Held until the next request was taken or refused.
      testsupport::Eventually([&] {
        // Two scheduling lines mean that both requests were accepted; the busy message means that
        // the second was refused. Either one ends the wait.
        return recorder_->Count("Scheduling upload of") == 2 || recorder_->Contains("I'm busy processing");
      });
    });
    // Without this, lines left by the previous case would already satisfy the hook's condition.
    recorder_->Clear();
    ASSERT_TRUE(Send(Param(Url()), 1));
    ASSERT_TRUE(signals.Wait([&] { return heard; }));
    // Changed only after the first outcome has been heard, so the first request still gets the
    // status of its case.
    server_->SetStatus(200);
    ASSERT_TRUE(Send(Param(Url()), 2));
    ExpectReply(c.firstReply, 1);
    ExpectReply(kLogSent, 2);
    uploader_->WaitIfNotFinished();
    // The hook refers to variables of this round, so it has to go before they do. The wait above
    // ensures that the uploader's thread is no longer inside it.
    replies_.OnHeard(nullptr);
    EXPECT_EQ(TempFiles(), 0u);
  }
}

TEST_F(LogUploaderTest, CompressedCopyIsPrivateAndWaitIfNotFinishedReturnsAfterTheReply) {
  // The compressed copy can be examined only while an upload is running, so the server has to hold
  // its answer.
  server_->Hold();
  ASSERT_TRUE(Send(Param(Url())));
  HttpsTestServer::Request request;
  ASSERT_TRUE(server_->WaitForRequest(request, kWait));

  // While the upload runs, its compressed copy sits in the private folder only.
  std::vector<std::filesystem::path> copies;
  // The search covers the whole test folder, so a second copy outside the private folder would
  // raise the count.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (entry.path().extension() == ".z") copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  // Two steps up from the copy: first the private folder, then the runtime folder that holds it.
  EXPECT_EQ(copies[0].parent_path().parent_path(), std::filesystem::path(runtimeDir_));
  struct stat info {};
  // lstat looks at the name itself, so a link to a regular file would not pass the next check.
  ASSERT_EQ(::lstat(copies[0].c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The wait below blocks this thread, so the answer has to be released from another one.
  std::thread releaser([this] { server_->Release(); });
  uploader_->WaitIfNotFinished();
  releaser.join();
  // Checked without waiting: the reply must have been handed over before WaitIfNotFinished
  // returned.
  EXPECT_EQ(replies_.size(), 1u);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(LogUploaderTest, WaitEndsAtItsDeadlineAndGivesTheUploadUp) {
  server_->Hold();
  ASSERT_TRUE(Send(Param(Url())));
  HttpsTestServer::Request request;
  ASSERT_TRUE(server_->WaitForRequest(request, kWait));  // in flight, never answered

  // A deadline already passed: only giving the upload up can end the wait.
  uploader_->WaitIfNotFinished(std::chrono::steady_clock::now());
  EXPECT_TRUE(recorder_->Contains("LogUploader::WaitIfNotFinished Giving up the upload still running."));
  // Giving up still answers the request, so the web UI is not left without an outcome.
  ExpectReply(kCommandFailed);
  EXPECT_EQ(TempFiles(), 0u);
  // Nothing waits for the answer any more; this lets the server out of its hold before TearDown
  // destroys it.
  server_->Release();
}

// At the program's end the upload is given up at once, also while the
// server's name is still being looked up.
TEST_F(LogUploaderTest, GivingUpDoesNotWaitForTheServersName) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "upload.resolver.test";
  // The resolver keeps the query open, which leaves the upload inside its name lookup.
  dns.Set(name, testsupport::PrivateResolver::Held());
  uploader_->SetSettings({{name}, ca_.caPath()});
  ASSERT_TRUE(Send(Param("https://" + name + ":" + std::to_string(server_->port()) + "/upload")));
  // Without this the wait could begin before the lookup, and the test would not reach the case it
  // is for.
  ASSERT_TRUE(dns.WaitForQueries(name));
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  // The call runs on a thread of its own, so that one that blocks shows up as a failed expectation
  // and not as a hanging test.
  std::thread closer([&] {
    uploader_->WaitIfNotFinished(std::chrono::steady_clock::now());
    ended.set_value();
  });
  const bool early = done.wait_for(kWait) == std::future_status::ready;
  // Ends the lookup whatever happened, so that join can return even if giving up did wait for the
  // resolver. The result was stored in early before this, so the answer cannot influence it.
  dns.Set(name, testsupport::PrivateResolver::NxDomain());
  closer.join();
  EXPECT_TRUE(early) << "giving up waited for the resolver";
  ExpectReply(kCommandFailed);
  EXPECT_EQ(TempFiles(), 0u);
}

// The network goes, or the path falls silent, while the log is on its way
// (here the server takes the request and answers nothing): the upload fails
// once no byte has moved for its stall time, instead of keeping the web UI
// waiting for the transfer's ten minutes.
TEST_F(LogUploaderTest, AnUploadWhosePathFallsSilentFailsAfterItsStallTime) {
  LogUploader::Settings settings{{"localhost"}, ca_.caPath()};
  // One second without traffic is enough to fail here. Since the server is held, no answer can end
  // the upload before the stall time does.
  settings.stallTimeoutMs = 1000;
  uploader_->SetSettings(settings);
  server_->Hold();
  ASSERT_TRUE(Send(Param(Url())));
  HttpsTestServer::Request request;
  ASSERT_TRUE(server_->WaitForRequest(request, kWait));
  ExpectReply(kCommandFailed);
  EXPECT_EQ(TempFiles(), 0u);
  server_->Release();
}

// Behind a proxy that wants a login, the upload goes through it with the
// login the environment names, whichever scheme the proxy offers, or with
// the user's Kerberos ticket where the proxy asks for Negotiate (a real KDC
// and squid's Kerberos helper; the proxy is "localhost", its service's host).
TEST_F(LogUploaderTest, GoesThroughTheEnvironmentsProxyWithItsLogin) {
  using testsupport::ProxyFixture;
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  struct Case {
    const char* name;
    bool basic;
    bool ntlm;
    bool negotiate;
    bool kerberos = false;  // Negotiate checked against a realm where the user holds a ticket
    bool login = true;      // the variable names the proxy's login
    bool refused = false;   // the proxy's keytab holds an old key: it refuses the ticket
  };
  int id = 0;
  // The flags follow the order of the fields. The fourth case offers Negotiate alone, with a
  // ticket and no login in the variable. The last offers Negotiate and Basic, but the ticket is
  // refused, so only the login can get the upload through.
  for (const Case& c : {Case{"Basic", true, false, false}, Case{"NTLM", false, true, false},
                        Case{"Negotiate and Basic", true, false, true},
                        Case{"Kerberos with a ticket", false, false, true, true, false},
                        Case{"Kerberos refused, then Basic", true, false, true, true, true, true}}) {
    SCOPED_TRACE(c.name);
    // Only the last two cases need a realm; the first three run without Kerberos too.
    if (c.kerberos && !testsupport::KerberosRealm::Available()) continue;
    ProxyFixture::Options options;
    options.basic = c.basic;
    options.ntlm = c.ntlm;
    options.negotiate = c.negotiate;
    options.hosts = {{"localhost", "127.0.0.1"}};
    std::unique_ptr<testsupport::KerberosRealm> realm;
    // The name expected in the proxy's access log. It is the login's user unless a ticket is
    // accepted, in which case the Kerberos principal takes its place.
    std::string user = options.user;
    if (c.kerberos) {
      realm = std::make_unique<testsupport::KerberosRealm>();
      ASSERT_TRUE(realm->ok()) << realm->error();
      ASSERT_TRUE(realm->AddUser("uploader", "kerberos-pass") && realm->Kinit("uploader", "kerberos-pass"));
      options.kerberos_keytab = c.refused ? realm->StaleKeytab() : realm->Keytab();
      options.kerberos_principal = realm->ServicePrincipal();
      if (!c.refused) user = "uploader@NORV.TEST";
    }
    ProxyFixture squid(options);
    ASSERT_TRUE(squid.ok()) << squid.error();
    platformtest::ScopedEnv env;
    // These variables could send the upload past the proxy or to another one. ScopedEnv keeps the
    // change to this round.
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.Set(name, std::nullopt);
    env.Set("https_proxy", "http://" + (c.login ? options.user + ":" + options.password + "@" : std::string()) +
                               (realm ? "localhost:" : "127.0.0.1:") + std::to_string(squid.port()));
    recorder_->Clear();

    ASSERT_TRUE(Send(Param(Url()), ++id));
    ExpectReply(kLogSent, id);
    uploader_->WaitIfNotFinished();
    HttpsTestServer::Request request;
    // Taking the request off the server also keeps it from being mistaken for that of the next
    // case.
    ASSERT_TRUE(server_->WaitForRequest(request, kWait));
    EXPECT_EQ(request.method, "POST");
    // The proxy logs a tunnel once it closes, which may come after the upload's end.
    std::string access;
    testsupport::Eventually([&] {
      access = squid.AccessLog();
      return access.find(user) != std::string::npos;
    });
    // CONNECT with the server's port shows that the upload was tunnelled through the proxy and did
    // not reach the server directly.
    const std::string connect = "CONNECT localhost:" + std::to_string(server_->port());
    EXPECT_NE(access.find(connect), std::string::npos) << access;
    EXPECT_NE(access.find(user), std::string::npos) << access;
    EXPECT_FALSE(recorder_->Contains(options.password));
  }
}

// Started by LogUploaderNetnsTest below inside a network namespace of its
// own, where port 80 of the loopback is free; does nothing elsewhere.
TEST_F(LogUploaderTest, NetnsChildAProxyVariableWithoutAPortMeansPort80) {
  using testsupport::ProxyFixture;
  // The variable is set by the parent test, so an ordinary run of the whole program skips this
  // one.
  if (!std::getenv("NORV_TEST_IN_NETNS")) GTEST_SKIP() << "runs only inside a namespace of its own";
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  ProxyFixture::Options options;
  options.hosts = {{"localhost", "127.0.0.1"}};
  options.port = 80;
  ProxyFixture squid(options);
  ASSERT_TRUE(squid.ok()) << squid.error();
  platformtest::ScopedEnv env;
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) env.Set(name, std::nullopt);
  // The setting ends with the address. Squid listens on port 80, so the upload succeeds only if a
  // missing port is taken to mean 80.
  env.Set("https_proxy", "http://" + options.user + ":" + options.password + "@127.0.0.1");

  ASSERT_TRUE(Send(Param(Url())));
  ExpectReply(kLogSent);
  uploader_->WaitIfNotFinished();
  HttpsTestServer::Request request;
  ASSERT_TRUE(server_->WaitForRequest(request, kWait));
  std::string access;
  testsupport::Eventually([&] {
    access = squid.AccessLog();
    return access.find(options.user) != std::string::npos;
  });
  EXPECT_NE(access.find("CONNECT localhost:" + std::to_string(server_->port())), std::string::npos) << access;
}

TEST(LogUploaderNetnsTest, AProxyVariableWithoutAPortMeansPort80) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  testsupport::NetNamespace ns("nzupload");
  if (!ns.ok()) GTEST_SKIP() << "ip netns is not usable here";
  ASSERT_EQ(ns.Exec({"ip", "link", "set", "lo", "up"}), "");
  platformtest::ScopedEnv env;
  // The program started below inherits this, which makes the child test run there.
  env.Set("NORV_TEST_IN_NETNS", std::string("1"));
  const std::string out =
      ns.Exec({plat::fs::ModulePath(), "--gtest_filter=LogUploaderTest.NetnsChildAProxyVariableWithoutAPortMeansPort80"});
  // The child is another process, so its result is read from what Google Test prints.
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// A proxy setting the transfer library cannot use fails the upload; its
// error names the setting, but the log never shows the login in it.
TEST_F(LogUploaderTest, AnUnusableProxySettingFailsWithoutLoggingItsLogin) {
  const std::string password = "pr0xy-s3cret";
  int id = 0;
  // The first setting has a scheme that does not exist, the second a port above the highest
  // possible one, 65535.
  for (const std::string& proxy : {"htpp://tester:" + password + "@127.0.0.1:3128",
                                   "http://tester:" + password + "@127.0.0.1:99999"}) {
    SCOPED_TRACE(proxy);
    platformtest::ScopedEnv env;
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.Set(name, std::nullopt);
    env.Set("https_proxy", proxy);
    recorder_->Clear();
    ASSERT_TRUE(Send(Param(Url()), ++id));
    ExpectReply(kCommandFailed, id);
    uploader_->WaitIfNotFinished();
    EXPECT_TRUE(recorder_->Contains("URLOpenStream Failed", norv::log::ERROR));
    // The login is replaced by "***" while the address remains, so the message still tells which
    // setting is meant.
    EXPECT_TRUE(recorder_->Contains("***@127.0.0.1"));
    EXPECT_FALSE(recorder_->Contains(password));
  }
  // The upload must fail and not fall back to a direct connection.
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(LogUploaderTest, RefusedUrlsFailWithoutTraffic) {
  const std::string port = std::to_string(server_->port());
  // Wrong scheme, wrong host, a misleading host and wrong scheme again. In the third, "localhost"
  // stands before the "@" and is therefore a user name; the host is elsewhere.example.
  const std::string refused[] = {
      "http://localhost:" + port + "/upload",
      "https://elsewhere.example:" + port + "/upload",
      "https://localhost@elsewhere.example:" + port + "/upload",
      "ftp://localhost:" + port + "/upload",
  };
  int id = 0;
  for (const std::string& url : refused) {
    ASSERT_TRUE(Send(Param(url), ++id));
    ExpectReply(kCommandFailed, id);
  }
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(LogUploaderTest, EmptyAllowListRefusesEveryUploadWithOneWarning) {
  uploader_->SetSettings({{}, ca_.caPath()});
  ASSERT_TRUE(Send(Param(Url()), 4));
  ExpectReply(kCommandFailed, 4);
  uploader_->WaitIfNotFinished();
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_EQ(TempFiles(), 0u);
  const std::vector<std::string> warnings = recorder_->Texts(norv::log::WARN);
  // The refusal is told once, as a warning about the setting, and the last check makes sure that
  // no exception is logged as an error beside it.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("no upload host is allowed"), std::string::npos) << warnings[0];
  EXPECT_FALSE(recorder_->Contains("Caught exception", norv::log::ERROR));
}

TEST_F(LogUploaderTest, ServerThatDoesNotVerifyFails) {
  // Each certificate fails for a reason of its own. One is not signed by the trusted authority;
  // the other is, but it names other.example while the URL says localhost. Its address list is
  // emptied so that no default entry can match.
  testsupport::TestCa::LeafOptions selfSigned;
  selfSigned.selfSigned = true;
  testsupport::TestCa::LeafOptions otherHost;
  otherHost.commonName = "other.example";
  otherHost.dnsNames = {"other.example"};
  otherHost.ipAddresses = {};
  int id = 0;
  for (const auto& options : {selfSigned, otherHost}) {
    // The id is still the old one here and grows in the Send below, so the certificates are named
    // bad0 and bad1.
    const auto leaf = ca_.Issue("bad" + std::to_string(id), options);
    HttpsTestServer bad(leaf.certPath, leaf.keyPath);
    ASSERT_TRUE(bad.ok());
    ASSERT_TRUE(Send(Param("https://localhost:" + std::to_string(bad.port()) + "/upload"), ++id));
    ExpectReply(kCommandFailed, id);
    uploader_->WaitIfNotFinished();
    HttpsTestServer::Request request;
    // No time is needed: the upload has ended, so a request would have arrived by now.
    EXPECT_FALSE(bad.WaitForRequest(request, 0ms)) << "the body reached an unverified server";
  }
  EXPECT_EQ(TempFiles(), 0u);
}

// The process's authorities come through the hook (the client's CApath
// folder among them, which no CA file names): the upload trusts what they
// add, besides the system's, and fails when they cannot be added.
TEST_F(LogUploaderTest, TheAuthoritiesTheHookAddsAreTrusted) {
  const std::string folder = dir_.File("authorities");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(ca_.caPath(), folder + "/ca.pem");
  // OpenSSL finds a certificate in a folder through links named after a hash of its subject.
  // Without this step ca.pem would lie there unnoticed.
  ASSERT_EQ(0, testsupport::RunProgram({"openssl", "rehash", folder}));
  // The hook receives the TLS context as a plain pointer and reports success as true. The folder
  // name is captured by value, so the copy in the settings does not depend on this variable.
  const auto addFolder = [folder](void* context) {
    return SSL_CTX_load_verify_dir(static_cast<SSL_CTX*>(context), folder.c_str()) == 1;
  };
  struct Case {
    const char* name;
    std::function<bool(void*)> addTrust;
    bool sent;
  };
  int id = 0;
  for (const Case& c : {Case{"the hook adds the authority", addFolder, true},
                        Case{"no hook, no CA file", nullptr, false},
                        Case{"the hook fails", [](void*) { return false; }, false}}) {
    SCOPED_TRACE(c.name);
    // The CA file is left empty, so the test authority can be trusted only through the hook.
    LogUploader::Settings settings{{"localhost"}, ""};
    settings.addTrust = c.addTrust;
    uploader_->SetSettings(settings);
    ASSERT_TRUE(Send(Param(Url()), ++id));
    ExpectReply(c.sent ? kLogSent : kCommandFailed, id);
    uploader_->WaitIfNotFinished();
    HttpsTestServer::Request request;
    // A request is expected exactly when the case succeeds; for the failed ones the upload is
    // over, so there is nothing to wait for.
    EXPECT_EQ(c.sent, server_->WaitForRequest(request, c.sent ? kWait : 0ms));
  }
}

TEST_F(LogUploaderTest, MissingLogFailsEitherWay) {
  ASSERT_EQ(std::remove(logPath_.c_str()), 0);  // the handler still names it
  ASSERT_TRUE(Send(Param(Url()), 1));
  ExpectReply(kCommandFailed, 1);
  uploader_->WaitIfNotFinished();
  // The file is gone although its handler still names it, so the failure comes from looking for
  // the file itself.
  EXPECT_TRUE(recorder_->Contains("Caught exception: No such [target] file!"));

  // The recorder stays attached, but it names no log file, so now there is no path to upload at
  // all.
  engine_.RemoveHandler("file");  // no current log file at all
  ASSERT_TRUE(Send(Param(Url()), 2));
  ExpectReply(kCommandFailed, 2);
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_EQ(TempFiles(), 0u);
}

// The private temporary folder has no room for the compressed copy: the web
// UI hears of a failure, and the log names the file and the reason.
TEST_F(LogUploaderTest, ATemporaryFolderWithoutRoomFailsWithTheFileAndTheReason) {
  // One more folder fits there: the private folder itself.
  const testsupport::SmallDiskOutcome outcome = testsupport::RunOnFullDisk(
      runtimeDir_,
      [&](std::string& report) {
        // What happens on the full disk is returned as a result and a text, and the assertions are
        // made outside once the outcome is known.
        Reply reply;
        const bool answered = Send(Param(Url())) && replies_.Wait(reply, kWait);
        uploader_->WaitIfNotFinished();
        // The expected text stops after the folder, which leaves the name of the file itself open.
        const std::string expected = "Failed to open tmp compressed log-file \"" + plat::fs::TempDir();
        const bool named = recorder_->Contains(expected, norv::log::ERROR);
        const bool why = recorder_->Contains(FormatErrno(ENOSPC), norv::log::ERROR);
        report = "reply \"" + reply.text + "\", file named " + std::to_string(named) + ", reason given " +
                 std::to_string(why) + ", log:";
        for (const std::string& text : recorder_->texts())
          if (text.find("Caught exception") != std::string::npos) report += "\n" + text;
        return answered && reply.text == kCommandFailed && named && why;
      },
      1);
  // Where the small disk could not be set up, the test is skipped, which is different from having
  // run and failed.
  if (!outcome.ran) GTEST_SKIP() << "no mount namespace here: " << outcome.why;
  EXPECT_TRUE(outcome.passed) << outcome.why;
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(LogUploaderTest, OtherMessagesAreNotTaken) {
  struct Row {
    const char* type;
    const char* id;
    std::string param;
  };
  // The rows fail one after the other on the type, on the id and on the content, where the url is
  // missing.
  const Row rows[] = {
      {"REQUEST", "SEND_PLUGIN_LOGS", Param(Url())},
      {"COMMAND", "START", Param(Url())},
      {"COMMAND", "SEND_PLUGIN_LOGS", "<email>me@example.org</email>"},  // no url
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(uploader_->OnCommand(row.type, row.id, row.param, 3)) << row.type << " " << row.id;
  }
  uploader_->WaitIfNotFinished();
  // A message that is not taken gets no reply either, not even a failure.
  EXPECT_EQ(replies_.size(), 0u);
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_TRUE(recorder_->Contains("LogUploader::OnCmd Caught exception: missing tag: url"));
}

TEST(LogUploaderUrl, OnlyHttpsToAllowedHosts) {
  const std::vector<std::string> allowed{"example.org", "Service.Test"};
  // Letter case does not matter on either side, so "Service.Test" admits service.test. A subdomain
  // counts only after a dot: logs.example.org passes, badexample.org does not. One final dot on
  // the host is accepted. The name must be the end of the real host, so it does not help at the
  // start of a longer one, before an "@" or in the path. A backslash or space in the authority, an
  // empty host and a missing scheme are refused too.
  struct Row {
    const char* url;
    bool allowed;
  } rows[] = {
      {"https://example.org/upload", true},
      {"HTTPS://EXAMPLE.ORG:8443/x?y=1", true},
      {"https://logs.example.org/", true},
      {"https://service.test", true},
      {"https://example.org./x", true},
      {"http://example.org/upload", false},
      {"https://badexample.org/", false},
      {"https://example.org.evil.test/", false},
      {"https://example.org@evil.test/", false},
      {"https://evil.test/example.org", false},
      {"https://evil.test\\@example.org/", false},
      {"https:// example.org/", false},
      {"https:///path", false},
      {"example.org/upload", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LogUploader::IsAllowedUrl(row.url, allowed), row.allowed) << row.url;
  }
  // Without a list no host may receive logs.
  EXPECT_FALSE(LogUploader::IsAllowedUrl("https://example.org/", {}));
  // The local machine is no exception to this.
  EXPECT_FALSE(LogUploader::IsAllowedUrl("https://localhost/", {}));
}

}  // namespace
