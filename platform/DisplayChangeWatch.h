#pragma once
// Tells the calling GUI thread when the screen's configuration changes (a
// RandR change of its size, outputs or monitors), as a display-change
// notice with the screen's depth and size. It keeps an X connection of its
// own, watched by the thread's loop, so the windows' connection is not
// involved. Made, used and destroyed on one GUI thread.

#include <functional>
#include <memory>

namespace plat::ui {

class DisplayChangeWatch {
 public:
  using Handler = std::function<void(int bitsPerPixel, int width, int height)>;

  // Runs onChange on this thread's loop for each change; does nothing when
  // no display (or no RandR) can be reached.
  explicit DisplayChangeWatch(Handler onChange);
  ~DisplayChangeWatch();
  DisplayChangeWatch(const DisplayChangeWatch&) = delete;
  DisplayChangeWatch& operator=(const DisplayChangeWatch&) = delete;

  // Whether changes are watched.
  bool active() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::ui
