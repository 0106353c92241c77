#pragma once
// The screen as a whole: its monitors, the virtual screen they lie in and
// the primary monitor. One object holds an X connection of its own and is
// used by one thread (or task sequencer) at a time. When the connection
// breaks or the screen's configuration changes the object stays usable but
// reports failure; the caller then opens a fresh one.

#include <memory>
#include <string>
#include <vector>

#include "platform/Rect.h"

struct _XDisplay;

namespace plat {

class XConnection;

struct MonitorInfo {
  Rect rect;
  bool primary = false;
  std::string name;
};

class IScreenSource {
 public:
  virtual ~IScreenSource() = default;
  // The monitors from left to right (top to bottom where they share a left
  // edge), whichever is primary, so an index names the same monitor
  // everywhere in the client; false when there are none or the query
  // failed, with out empty.
  virtual bool EnumerateMonitors(std::vector<MonitorInfo>& out) = 0;
  // The rectangle every monitor lies in; empty when unknown.
  virtual Rect VirtualScreen() = 0;
  virtual int MonitorCount() = 0;
  // The list index of the primary monitor; 0 when none is marked.
  virtual int PrimaryMonitorIndex() = 0;
  // False after the connection broke or the screen was reconfigured.
  virtual bool Alive() = 0;
};

// Only the rectangles, in the same order.
bool EnumerateMonitorRects(IScreenSource& source, std::vector<Rect>& out);

// The monitors of an open display in the order above, asked on that
// display's own connection; without RandR 1.5 the screen as the one
// monitor. False on failure.
bool QueryMonitors(_XDisplay* display, std::vector<MonitorInfo>& out);

// The X11 screen through RandR 1.5 monitors (or, without them, the screen
// as one monitor).
class ScreenSource : public IScreenSource {
 public:
  // name empty: $DISPLAY. Null when no display can be opened.
  static std::unique_ptr<ScreenSource> Open(const std::string& name = {});
  ~ScreenSource() override;

  bool EnumerateMonitors(std::vector<MonitorInfo>& out) override;
  Rect VirtualScreen() override;
  int MonitorCount() override;
  int PrimaryMonitorIndex() override;
  bool Alive() override;

 private:
  explicit ScreenSource(std::unique_ptr<XConnection> connection);
  void TakeEvents();

  std::unique_ptr<XConnection> connection_;
  int randrEventBase_ = -1;
  bool changed_ = false;
};

}  // namespace plat
