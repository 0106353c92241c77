#pragma once
// The OpenGL 1.x operations a front-buffer reader of the screen needs,
// with the pixel-format and context calls of the window system's GL, as
// one table. Production: GLX of the X server's screen through libGL,
// bound at run time; tests give a table of their own. Made current on
// the screen's root window. One object is used by one thread at a time;
// the context is current only between MakeCurrent(true) and
// MakeCurrent(false) on the calling thread.

#include <cstdint>
#include <memory>
#include <string>

namespace plat::gl {

// GL's values.
constexpr unsigned GL_NO_ERROR = 0;
constexpr unsigned GL_FRONT = 0x0404;
constexpr unsigned GL_PACK_ROW_LENGTH = 0x0D02;
constexpr unsigned GL_PACK_SKIP_ROWS = 0x0D03;
constexpr unsigned GL_PACK_SKIP_PIXELS = 0x0D04;
constexpr unsigned GL_PACK_ALIGNMENT = 0x0D05;
constexpr unsigned GL_BGRA = 0x80E1;
constexpr unsigned GL_UNSIGNED_INT_8_8_8_8_REV = 0x8367;

// What a pixel format offers (or a request asks for).
struct PixelFormat {
  int colourBits = 0;
  int depthBits = 0;
  bool doubleBuffer = false;
  bool rgba = false;
  bool supportsGl = false;
  bool drawToWindow = false;
  bool generic = false;  // software rendering
};

class IGl {
 public:
  virtual ~IGl() = default;
  // The number of formats (0: none); out describes format (1..count) when
  // it exists.
  virtual int DescribePixelFormat(int format, PixelFormat* out) = 0;
  // The system's choice for a request; 0 when none.
  virtual int ChoosePixelFormat(const PixelFormat& request) = 0;
  virtual bool SetPixelFormat(int format) = 0;
  virtual bool CreateContext() = 0;
  // current false: no context current.
  virtual bool MakeCurrent(bool current) = 0;
  virtual void DeleteContext() = 0;

  virtual void ReadBuffer(unsigned mode) = 0;
  virtual unsigned GetError() = 0;
  virtual void Finish() = 0;
  virtual void PixelStore(unsigned name, int value) = 0;
  virtual void ReadPixels(int x, int y, int width, int height, unsigned format, unsigned type, void* pixels) = 0;
};

// GLX on the display of that name (empty: $DISPLAY); null, with the reason
// in *error, when libGL, one of its functions, the display or GLX is
// missing.
std::unique_ptr<IGl> OpenGlx(const std::string& display = {}, std::string* error = nullptr);

}  // namespace plat::gl
