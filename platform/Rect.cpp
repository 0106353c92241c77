#include "platform/Rect.h"

#include <algorithm>
#include <ostream>

namespace plat {

bool IntersectRect(Rect& out, const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.Empty()) {
    out = Rect{};
    return false;
  }
  out = r;
  return true;
}

bool UnionRect(Rect& out, const Rect& a, const Rect& b) {
  if (a.Empty() && b.Empty()) {
    out = Rect{};
    return false;
  }
  if (a.Empty()) {
    out = b;
  } else if (b.Empty()) {
    out = a;
  } else {
    out = Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
               std::max(a.bottom, b.bottom)};
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << '(' << r.left << ',' << r.top << ',' << r.right << ',' << r.bottom << ')';
}

std::ostream& operator<<(std::ostream& out, const Point& p) {
  return out << '(' << p.x << ',' << p.y << ')';
}

}  // namespace plat
