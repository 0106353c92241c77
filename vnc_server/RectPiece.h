#pragma once
// A rectangle of a list that subtraction cuts up. A piece that has been cut
// stays in its list but no longer counts; its remainders are new pieces.

#include <cstdint>
#include <list>

#include "platform/Rect.h"

struct RectPiece {
  plat::Rect rect;
  std::uint8_t cut = 0;  // replaced by its remainders
  std::uint8_t own = 0;  // stems from the share's own rectangle; remainders inherit it
};

// Pieces are inserted at the front and at the end while the list is walked.
using RectPieceList = std::list<RectPiece>;
