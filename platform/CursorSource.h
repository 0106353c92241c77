#pragma once
// The mouse pointer of the X server: the picture of the current cursor
// (XFixes) and the pointer's position on the screen. One object holds an X
// connection of its own and is used by one thread (or task sequencer) at a
// time.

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

 private:
  explicit CursorSource(std::unique_ptr<XConnection> connection);
  std::unique_ptr<XConnection> connection_;
};

}  // namespace plat
