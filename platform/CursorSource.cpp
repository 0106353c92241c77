#include "platform/CursorSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/XConnection.h"
#include "platform/XRequests.h"

namespace plat {

namespace {

// Cursors are small; anything beyond this is a broken reply.
constexpr int kMaxCursorSide = 1024;

void SetError(int* error, int value) {
  if (error != nullptr) *error = value;
}

}  // namespace

std::unique_ptr<CursorSource> CursorSource::Open(const std::string& name) {
  auto connection = XConnection::Open(name);
  if (!connection) return nullptr;
  Display* display = connection->display();
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return nullptr;
  int major = 0;
  int minor = 0;
  // The cursor image needs XFixes 1 or later, and the server answers only
  // clients that said which version they speak.
  if (!XFixesQueryVersion(display, &major, &minor) || major < 1) return nullptr;
  std::unique_ptr<CursorSource> source(new CursorSource(std::move(connection)));
  XConnection::ErrorTrap trap(*source->connection_);
  // Cursor change events came with XFixes 2.
  if (major >= 2) {
    XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
    source->cursorEventBase_ = eventBase;
  }
  if (trap.Sync() != 0) {
    // Without the events every read asks the server, as it must.
    source->cursorEventBase_ = -1;
  }
  return source;
}

CursorSource::CursorSource(std::unique_ptr<XConnection> connection) : connection_(std::move(connection)) {}

CursorSource::~CursorSource() = default;

bool CursorSource::Alive() { return connection_->Alive(); }

std::uint64_t CursorSource::RequestsSent() const { return NextRequest(connection_->display()) - 1; }

void CursorSource::TakeEvents() {
  Display* display = connection_->display();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (cursorEventBase_ >= 0 && event.type == cursorEventBase_ + XFixesCursorNotify) shapeChanged_ = true;
  }
}

bool CursorSource::Cursor(CursorImage& out, int* error) {
  SetError(error, -1);
  if (!Alive()) return false;
  TakeEvents();
  if (cursorEventBase_ >= 0 && haveImage_ && !shapeChanged_) {
    out = lastImage_;
    SetError(error, 0);
    return true;
  }
  // A change reported from here on is one this read may not have seen.
  shapeChanged_ = false;
  haveImage_ = false;
  XConnection::ErrorTrap trap(*connection_);
  XFixesCursorImage* image = XFixesGetCursorImage(connection_->display());
  if (image == nullptr) {
    SetError(error, trap.code() != 0 ? trap.code() : -1);
    return false;
  }
  const bool sane = image->width > 0 && image->height > 0 && image->width <= kMaxCursorSide &&
                    image->height <= kMaxCursorSide && image->pixels != nullptr;
  if (sane) {
    out.width = image->width;
    out.height = image->height;
    out.hotX = image->xhot;
    out.hotY = image->yhot;
    const std::size_t count = std::size_t(image->width) * image->height;
    out.pixels.resize(count);
    // Xlib hands each pixel in an unsigned long.
    for (std::size_t i = 0; i < count; ++i) out.pixels[i] = static_cast<std::uint32_t>(image->pixels[i]);
    SetError(error, 0);
    lastImage_ = out;
    haveImage_ = true;
  }
  XFree(image);
  return sane;
}

bool CursorSource::Position(Point& out, int* error) {
  SetError(error, -1);
  if (!Alive()) return false;
  XConnection::ErrorTrap trap(*connection_);
  if (!x11::RootPointer(connection_->display(), out)) {
    // The pointer is on another screen of the display.
    SetError(error, trap.code());
    return false;
  }
  SetError(error, 0);
  return true;
}

}  // namespace plat
