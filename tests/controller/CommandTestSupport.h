#pragma once
// What the dispatch, command and session tests share: stand-ins that record
// what reaches them (and a screen-sharing host that reports its outcome as
// the real one does), and a fixture with a controller on free loopback ports
// and its own I/O thread.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/ActionRequest.h"
#include "controller/ControllerFixture.h"
#include "controller/ProxyController.h"
#include "controller/UiTestSupport.h"
#include "controller/statistics/ReportTimer.h"

namespace cmdtest {

using uitest::CallLog;
using uitest::UiClient;

using uitest::kKeepAlive;
using uitest::kPong;
const std::string kInvalid =
    "<norv><res><type>ERR_NORMAL</type><id>INVALID_MSG</id><action></action></res></norv>\n";
const std::string kInProgress =
    "<norv><res><type>ERR_NORMAL</type><id>IN_PROGRESS</id><action></action></res></norv>\n";

inline std::string Command(const std::string& id, const std::string& param = std::string()) {
  return "<norv><req><type>COMMAND</type><id>" + id + "</id><param>" + param + "</param></req></norv>";
}
inline std::string Notification(const std::string& id) {
  return "<norv><res><type>COMMAND</type><id>" + id + "</id><action></action></res></norv>\n";
}

using uitest::HeldReportTimer;

// Records every operation the commands reach. With reportEvents set it
// reports STARTED for a new session and STOPPED once per session (also
// without one) from a thread of its own, as the real host does.
class ScriptedVncServer : public uitest::FakeVncServer {
 public:
  using FakeVncServer::FakeVncServer;
  ~ScriptedVncServer() override { JoinReporters(); }

  // Waits for the reports sent so far.
  void JoinReporters() {
    std::vector<std::thread> reporters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reporters.swap(reporters_);
    }
    for (auto& thread : reporters) thread.join();
  }

  void SetEventSink(const std::shared_ptr<ProxyController>& sink) override {
    FakeVncServer::SetEventSink(sink);
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
  }
  // As the real host: a session that runs already (not stopped since it
  // started) is answered IN_PROGRESS at once, to the controlling connection.
  void SetHubConnectionInfo(const HubParameters& parameters) override {
    bool running;
    std::shared_ptr<ProxyController> sink;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running = !hubs_.empty() && !stopped_;
      if (!running) {
        hubs_.push_back(parameters);
        shareId_ = "S" + std::to_string(hubs_.size());
        stopped_ = false;
      }
      sink = sink_.lock();
    }
    FakeVncServer::SetHubConnectionInfo(parameters);
    if (running) {
      if (sink) sink->ReplyInProgress(-1);
      return;
    }
    Report([](ProxyController& c) { c.OnSharingStarted(-1); });
  }
  void Stop() override {
    FakeVncServer::Stop();
    bool report;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      report = !stopped_;
      stopped_ = true;
      shareId_.clear();
    }
    if (report) Report([](ProxyController& c) { c.OnSharingStopped(-1); });
  }
  void SetSuspended(bool suspended) override {
    log->Add(std::string("vnc.SetSuspended(") + (suspended ? "1)" : "0)"));
  }
  void Resume(bool flag) override { log->Add(std::string("vnc.Resume(") + (flag ? "1)" : "0)")); }
  std::string GetShareId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return shareId_;
  }
  std::vector<HubParameters> Hubs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hubs_;
  }

  std::atomic<bool> reportEvents{false};

 private:
  template <typename Event>
  void Report(Event event) {
    if (!reportEvents) return;
    std::lock_guard<std::mutex> lock(mutex_);
    reporters_.emplace_back([sink = sink_, event] {
      if (auto controller = sink.lock()) event(*controller);
    });
  }

  std::mutex mutex_;
  std::weak_ptr<ProxyController> sink_;
  std::vector<HubParameters> hubs_;
  std::string shareId_;
  bool stopped_ = false;
  std::vector<std::thread> reporters_;
};

class ScriptedAudioController : public uitest::FakeAudioController {
 public:
  using FakeAudioController::FakeAudioController;
  bool ProcessCommand(const ActionRequest* request, int connectionId) override {
    if (!FakeAudioController::ProcessCommand(request, connectionId)) return false;
    log->Add("audio.took(" + request->m_type + "/" + request->m_id + ")");
    return true;
  }
};

// Takes every PL_SETTINGS message, as the real video controller does, and
// keeps the logger it is given.
class ScriptedVideoController : public uitest::FakeVideoController {
 public:
  using FakeVideoController::FakeVideoController;
  void SetRemoteLogger(const std::shared_ptr<IRemoteLogger>& logger) override {
    FakeVideoController::SetRemoteLogger(logger);
    remoteLogger = logger;
  }
  std::shared_ptr<IRemoteLogger> remoteLogger;  // set by Init
  bool HandleAction(const ActionRequest* request, const std::shared_ptr<IFlashConnection>& connection,
                    int connectionId) override {
    if (!request->IsSettings() && !FakeVideoController::HandleAction(request, connection, connectionId))
      return false;
    log->Add("video.took(" + request->m_type + "/" + request->m_id + ")");
    return true;
  }
};

class RecordingGui : public uitest::FakeGui {
 public:
  using FakeGui::FakeGui;
  void ShowDialog(std::unique_ptr<ActionRequest> request) override {
    log->Add("gui.ShowDialog(" + request->m_type + "/" + request->m_id + ")");
  }
  void ClearAlert(std::unique_ptr<ActionRequest> request) override {
    log->Add("gui.ClearAlert(" + request->m_param + ")");
  }
  void SetSharerName(std::string name) override { log->Add("gui.SetSharerName(" + name + ")"); }
};

struct Members {
  bool vnc = true;
  bool audio = true;
  bool video = true;
  bool gui = true;
};

// The shared controller fixture with the stand-ins above, a GUI and a
// statistics schedule that never fires.
class CommandFixture : public uitest::ControllerTest {
 protected:
  void TearDown() override {
    scriptedVnc_->JoinReporters();
    ControllerTest::TearDown();
  }

  std::shared_ptr<ProxyController> Start(Members members = Members()) {
    ProxyController::Options options;
    options.makeStatisticsTimer = [timer = timer_] { return timer; };
    if (members.vnc) options.makeVncServer = [vnc = scriptedVnc_] { return vnc; };
    if (members.audio) options.makeAudioController = [audio = audio_] { return audio; };
    if (members.video) options.makeVideoController = [video = video_] { return video; };
    options.hubDomains = hubDomains_;
    ControllerTest::Start(false, options);
    if (members.gui) controller_->SetGui(gui_);
    return controller_;
  }

  // Nothing else came before the answer to a keep-alive sent now.
  static void ExpectNothingMore(UiClient& client) {
    client.Send(uitest::kKeepAlive);
    EXPECT_EQ(client.Read(), uitest::kPong);
  }

  // What the controller is given as the hub domains; unset: the ini file's.
  std::optional<std::vector<std::string>> hubDomains_;
  std::shared_ptr<HeldReportTimer> timer_ = std::make_shared<HeldReportTimer>();
  std::shared_ptr<ScriptedVncServer> scriptedVnc_ = std::make_shared<ScriptedVncServer>(calls_);
  std::shared_ptr<ScriptedAudioController> audio_ = std::make_shared<ScriptedAudioController>(calls_);
  std::shared_ptr<ScriptedVideoController> video_ = std::make_shared<ScriptedVideoController>(calls_);
  std::shared_ptr<RecordingGui> gui_ = std::make_shared<RecordingGui>(calls_);
};

}  // namespace cmdtest
