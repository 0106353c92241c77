#pragma once
// The mouse pointer of the X server: the picture of the current cursor
// (XFixes) and the pointer's position on the screen. One object holds an X
// connection of its own and is used by one thread (or task sequencer) at a
// time.
//
// Both are polled often while nothing changes, so each is asked of the server
// only after it reported a change (a cursor change event, a raw pointer
// motion): a still pointer then costs one read that does not wait instead of
// a round trip. The position is asked again at least every
// kPositionRefresh, for moves that make no motion event (a client's warp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Rect.h"

namespace plat {

class XConnection;

struct CursorImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  // width x height pixels 0xAARRGGBB, premultiplied alpha, rows top first.
  std::vector<std::uint32_t> pixels;
};

class ICursorSource {
 public:
  virtual ~ICursorSource() = default;
  // The cursor shown now; false (an X error code in *error, or -1) when the
  // server can't tell.
  virtual bool Cursor(CursorImage& out, int* error = nullptr) = 0;
  // The pointer in screen pixels; false when the server can't tell.
  virtual bool Position(Point& out, int* error = nullptr) = 0;
  // False after the connection broke.
  virtual bool Alive() = 0;
};

class CursorSource : public ICursorSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kPositionRefresh{1000};

  // name empty: $DISPLAY. Null when no display can be opened or the server
  // lacks XFixes. clock empty: the steady clock.
  static std::unique_ptr<CursorSource> Open(const std::string& name = {}, Clock clock = {});
  ~CursorSource() override;

  bool Cursor(CursorImage& out, int* error = nullptr) override;
  bool Position(Point& out, int* error = nullptr) override;
  bool Alive() override;

  // Requests sent to the server so far: what shows a poll that asked.
  std::uint64_t RequestsSent() const;

 private:
  CursorSource(std::unique_ptr<XConnection> connection, Clock clock);
  // Reads the events that arrived, without waiting.
  void TakeEvents();

  std::unique_ptr<XConnection> connection_;
  Clock clock_;
  // The server reports cursor changes / pointer motion (extension event
  // codes; -1 when it can't).
  int cursorEventBase_ = -1;
  int inputOpcode_ = -1;
  bool shapeChanged_ = true;
  bool moved_ = true;
  CursorImage lastImage_;
  bool haveImage_ = false;
  Point lastPosition_;
  bool havePosition_ = false;
  std::chrono::steady_clock::time_point positionAskedAt_;
};

}  // namespace plat
