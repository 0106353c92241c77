#pragma once
// The mouse pointer of the X server: the picture of the current cursor
// (XFixes) and the pointer's position on the screen. One object holds an X
// connection of its own and is used by one thread (or task sequencer) at a
// time.
//
// Both are polled often while nothing changes. The picture is asked of the
// server only after it reported a cursor change, so an unchanged cursor costs
// one read that does not wait instead of a round trip with the image. The
// position is asked each time: a client's warp moves the pointer without any
// event another client could wait for.

#include <cstdint>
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
  // name empty: $DISPLAY. Null when no display can be opened or the server
  // lacks XFixes.
  static std::unique_ptr<CursorSource> Open(const std::string& name = {});
  ~CursorSource() override;

  bool Cursor(CursorImage& out, int* error = nullptr) override;
  bool Position(Point& out, int* error = nullptr) override;
  bool Alive() override;

  // Requests sent to the server so far: what shows a poll that asked.
  std::uint64_t RequestsSent() const;

 private:
  explicit CursorSource(std::unique_ptr<XConnection> connection);
  // Reads the events that arrived, without waiting.
  void TakeEvents();

  std::unique_ptr<XConnection> connection_;
  // The server reports cursor changes (the extension's event code; -1 when
  // it can't).
  int cursorEventBase_ = -1;
  bool shapeChanged_ = true;
  CursorImage lastImage_;
  bool haveImage_ = false;
};

}  // namespace plat
