#pragma once
// The video command bridge as the web UI bridge and the GUI shell use it. It
// has its own task thread: the ...Async operations queue a named task there
// and return at once. Made by the controller at its construction. Every
// operation may be called from any thread.

#include <functional>
#include <memory>
#include <string>

class ActionRequest;
class IFlashConnection;
class IGUI;
class IRemoteLogger;

class VideoController {
 public:
  // Sends a text to the web UI on a connection (-1: the controlling one).
  using UiSender = std::function<void(const std::string& text, int connectionId)>;

  virtual ~VideoController() = default;

  // True when the request was one of its own; takes every PL_SETTINGS
  // message too. SET_LAUNCH_CONTEXT keeps the connection and, on the task
  // thread, hands the context to the GUI, calls CloseFromUi on it and
  // answers SET_LAUNCH_CONTEXT_DONE (CONTEXT_FAIL on failure).
  virtual bool HandleAction(const ActionRequest* request, const std::shared_ptr<IFlashConnection>& connection,
                            int connectionId) = 0;
  virtual void SetUiSender(UiSender sender) = 0;
  virtual void SetRemoteLogger(const std::shared_ptr<IRemoteLogger>& logger) = 0;
  virtual void SetGui(const std::weak_ptr<IGUI>& gui) = 0;
  // Stops a running conference and queues its own close; called with -1.
  virtual void Close(int reason) = 0;
  // Empty when none.
  virtual std::string GetConferenceId() = 0;

  virtual void IsConnectedAsync() = 0;
  virtual void OnNotifyDockStateChangedAsync(bool docked) = 0;
  // Both at least 0.
  virtual void ChangeVideoSizeAsync(int width, int height) = 0;
  virtual void VideoCoordinatesAsync(int x, int y, int width, int height) = 0;
  // -1: the controlling web UI connection.
  virtual void SendDockVideoAsync(int connectionId) = 0;
  virtual void EnumCamerasAsync(int connectionId) = 0;
  virtual void SendStopVideoConf(int connectionId) = 0;
  virtual void SendStartStreaming(int connectionId) = 0;
  virtual void PauseStreaming(int connectionId) = 0;
  virtual bool IsStreaming() = 0;
  virtual bool HasStartedStreaming() = 0;
  virtual bool IsStreamingCapable() = 0;
  virtual int GetCameraCount() = 0;
  virtual void GetSceneSchemesAsync() = 0;
  virtual void SetSceneSchemeAsync(std::unique_ptr<std::string> name) = 0;
  // -1 when none was stored.
  virtual int GetCameraSelection() = 0;
  // A capture mode id of the video layer; -1 for automatic.
  virtual int GetResolutionSelection() = 0;
  virtual std::string GetCameraName() = 0;
  virtual std::string GetCameraId() = 0;
  // "Auto" for automatic.
  virtual std::string GetCameraResolution() = 0;
  virtual void SetCameraNameAndId(const std::string& name, const std::string& id) = 0;
  virtual void SetCameraResolution(const std::string& resolution) = 0;
  // captureMode -1: automatic; connectionId -1: the controlling connection.
  virtual void PluginSetCameraAsync(int cameraIndex, int captureMode, int postAction, int connectionId) = 0;
  virtual void PluginSetCameraCancelAsync(int postAction, int connectionId) = 0;
};
