#pragma once
// Screen rectangles and points in virtual-screen pixels. Right and bottom
// are exclusive, as the callers above the platform layer expect of their
// rectangles; a rectangle with no width or no height is empty.

#include <cstdint>
#include <iosfwd>

namespace plat {

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int64_t Width() const { return std::int64_t{right} - left; }
  std::int64_t Height() const { return std::int64_t{bottom} - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  friend bool operator==(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  }
  friend bool operator!=(const Rect& a, const Rect& b) { return !(a == b); }
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }
};

// out = the common part of a and b; false, with out all zero, when they
// have none.
bool IntersectRect(Rect& out, const Rect& a, const Rect& b);
// out = the smallest rectangle holding both; an empty one is ignored. False,
// with out all zero, when both are empty.
bool UnionRect(Rect& out, const Rect& a, const Rect& b);

std::ostream& operator<<(std::ostream& out, const Rect& r);
std::ostream& operator<<(std::ostream& out, const Point& p);

}  // namespace plat
