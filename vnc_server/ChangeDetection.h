#pragma once
// The changed blocks between two frames (32-bit pixels, rows of width x 4
// bytes, top row first). Square blocks of the block size that differ in a
// byte become rectangles of the full block size; neighbours in a band of
// rows are joined, and rectangles of consecutive bands with the same left
// and right edges are stretched downwards. No state; any thread.

#include <cstdint>
#include <vector>

#include "platform/Rect.h"
#include "vnc_server/IDesktopCapture.h"

// Appends the changed rectangles of current against previous (width x
// height pixels each) to changes and returns the number of changed blocks.
// A block size above the width, then above the height, is lowered to it,
// and blockSize keeps the lowered value. The last block of a row whose
// width is not a multiple of the block size is compared on into the first
// pixels of the next row, so a change there marks it as well.
// mayDiffer, when given (rectangles in frame pixels), says that every
// pixel outside them is equal in both frames: only the blocks they touch
// are read, with the same result.
int CompareFrames(const std::uint8_t* current, const std::uint8_t* previous, int width, int height,
                  int& blockSize, ChangesList& changes, const std::vector<plat::Rect>* mayDiffer = nullptr);

// As CompareFrames, on a frame whose rows clearTop to clearBottom (not
// included) may still carry the server's fourth bytes: they are set to 0 in
// the same pass, before they are compared, so the whole frame is clean
// afterwards.
int CompareFramesClearing(std::uint8_t* current, const std::uint8_t* previous, int width, int height,
                          int& blockSize, ChangesList& changes, int clearTop, int clearBottom,
                          const std::vector<plat::Rect>* mayDiffer = nullptr);

// Widens the band's last rectangle when b starts where it ends, else
// appends b.
void AddBlockToBand(ChangesList& band, const ChangedRect& b);

// Stretches down a rectangle of changes that ends at the top of a band
// rectangle with the same left and right edges, scanning back only over
// rectangles that end there; else appends the band rectangle.
void MergeBandIntoChanges(ChangesList& changes, const ChangesList& band);
