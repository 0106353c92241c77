/*
 * Lets tests drive video windows without a real video bridge and see afterwards what those windows
 * asked for. A test puts answers in with Set, the code under test calls the interface, and the
 * test reads the lines back with Calls or blocks in WaitForCall until one arrives. Answers and
 * lines share one mutex, and each recorded line wakes the waiters. VideoGuiController hands this
 * object, or any other controller, to code that expects a GUI controller.
 */
#pragma once
// A stand-in for the video command bridge (and below, for the controller
// that hands it to the video windows): answers the queries from fields
// the test sets, stores the camera settings as the real one does, and
// records every other call as a line ("PluginSetCameraAsync 1 -1 7 -1").
// Any thread; WaitForCall ends only at the hang limit.

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gui/IGuiController.h"
#include "support/HangLimit.h"
#include "support/NullGuiController.h"
#include "video/VideoController.h"

class RecordingVideoController : public VideoController {
 public:
  // What the queries answer.
  struct State {
    int cameraSelection = -1;
    int resolutionSelection = -1;
    std::string cameraName;
    std::string cameraId;
    std::string cameraResolution = "Auto";
    bool streaming = false;
    bool startedStreaming = false;
    bool capable = true;
    int cameraCount = 0;
  };

  // Replaces the whole state, so fields the test left at their defaults are reset too. To change
  // one field, start from Get().
  void Set(const State& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
  }
  State Get() const {
    // Returns a copy made under the lock. The queries below go through here, so each one reads a
    // consistent value while another thread calls Set.
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Waits until a recorded line starts with the prefix.
  bool WaitForCall(const std::string& prefix) const {
    // The recorded lines are checked before the first wait, so a call that came earlier counts at
    // once. Use ClearCalls first to wait for a new one. The prefix is plain text:
    // "EnumCamerasAsync 1" also matches a line ending in 12. False means that the limit passed.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] {
      for (const auto& c : calls_)
        if (c.compare(0, prefix.size(), prefix) == 0) return true;
      return false;
    });
  }

  // Neither this call nor the three setters after it leave a line, so WaitForCall can't be used to
  // wait for them.
  bool HandleAction(const ActionRequest*, const std::shared_ptr<IFlashConnection>&, int) override { return false; }
  void SetUiSender(UiSender) override {}
  void SetRemoteLogger(const std::shared_ptr<IRemoteLogger>&) override {}
  void SetGui(const std::weak_ptr<IGUI>&) override {}
  void Close(int reason) override { Record("Close", reason); }
  std::string GetConferenceId() override { return {}; }

  void IsConnectedAsync() override { Record("IsConnectedAsync"); }
  // The stream writes a bool as a number, so a docked window gives "OnNotifyDockStateChangedAsync
  // 1".
  void OnNotifyDockStateChangedAsync(bool docked) override { Record("OnNotifyDockStateChangedAsync", docked); }
  void ChangeVideoSizeAsync(int width, int height) override { Record("ChangeVideoSizeAsync", width, height); }
  void VideoCoordinatesAsync(int x, int y, int w, int h) override { Record("VideoCoordinatesAsync", x, y, w, h); }
  void SendDockVideoAsync(int connectionId) override { Record("SendDockVideoAsync", connectionId); }
  void EnumCamerasAsync(int connectionId) override { Record("EnumCamerasAsync", connectionId); }
  void SendStopVideoConf(int connectionId) override { Record("SendStopVideoConf", connectionId); }
  void SendStartStreaming(int connectionId) override { Record("SendStartStreaming", connectionId); }
  void PauseStreaming(int connectionId) override { Record("PauseStreaming", connectionId); }
  // The queries are answered without being recorded, so polling doesn't fill the list a test
  // compares.
  bool IsStreaming() override { return Get().streaming; }
  bool HasStartedStreaming() override { return Get().startedStreaming; }
  bool IsStreamingCapable() override { return Get().capable; }
  int GetCameraCount() override { return Get().cameraCount; }
  void GetSceneSchemesAsync() override { Record("GetSceneSchemesAsync"); }
  void SetSceneSchemeAsync(std::unique_ptr<std::string> name) override {
    // A null pointer is written as a word of its own, which keeps it apart from an empty name,
    // whose line ends after the space.
    Record("SetSceneSchemeAsync", name ? *name : std::string("(null)"));
  }
  int GetCameraSelection() override { return Get().cameraSelection; }
  int GetResolutionSelection() override { return Get().resolutionSelection; }
  std::string GetCameraName() override { return Get().cameraName; }
  std::string GetCameraId() override { return Get().cameraId; }
  std::string GetCameraResolution() override { return Get().cameraResolution; }
  void SetCameraNameAndId(const std::string& name, const std::string& id) override {
    {
      // The lock must end before Record, which takes the same mutex. It isn't recursive, so
      // holding it across the call would hang. Storing first also means that whoever wakes on the
      // recorded line already reads the new name and id.
      std::lock_guard<std::mutex> lock(mutex_);
      state_.cameraName = name;
      state_.cameraId = id;
    }
    Record("SetCameraNameAndId", name, id);
  }
  void SetCameraResolution(const std::string& resolution) override {
    {
      // Same order as above: store, unlock, then record.
      std::lock_guard<std::mutex> lock(mutex_);
      state_.cameraResolution = resolution;
    }
    Record("SetCameraResolution", resolution);
  }
  void PluginSetCameraAsync(int camera, int mode, int postAction, int connectionId) override {
    Record("PluginSetCameraAsync", camera, mode, postAction, connectionId);
  }
  void PluginSetCameraCancelAsync(int postAction, int connectionId) override {
    Record("PluginSetCameraCancelAsync", postAction, connectionId);
  }

 private:
  template <class... Args>
  void Record(const char* name, const Args&... args) {
    // The line is built before locking, from the name and each argument with a space in front:
    // Record("Close", 3) gives "Close 3". Spaces inside a text argument aren't escaped.
    std::ostringstream line;
    line << name;
    ((line << ' ' << args), ...);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(line.str());
    }
    // Wakes all waiters, because each may be waiting for a different prefix and has to check for
    // itself.
    changed_.notify_all();
  }

  // Mutable, as is the condition below, because the const readers have to lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  State state_;
  std::vector<std::string> calls_;
};

// The controller as the video windows and the camera dialog see it: the
// stand-in above (or none) and a count of closing commands.
class VideoGuiController : public testsupport::NullGuiController {
 public:
  // An empty pointer is allowed. GetVideoController then returns null, which lets a test run
  // windows without a video bridge.
  explicit VideoGuiController(std::shared_ptr<VideoController> video) : video_(std::move(video)) {}
  std::shared_ptr<VideoController> GetVideoController() override { return video_; }
  void SendCameraSetupClosed() override { ++closed; }
  // Atomic so that a test can read it while another thread reports a closing.
  std::atomic<int> closed{0};

 private:
  std::shared_ptr<VideoController> video_;
};
