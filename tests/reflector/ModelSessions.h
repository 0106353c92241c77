#pragma once
// Whole reflector sessions driven by arbitrary bytes, with model viewers
// that must read every update and show the framebuffer once nothing more is
// owed to them. The fuzz targets run them on generated inputs; the tests
// replay the seed corpora. Each returns empty, or the first fault.

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// A host that completes its handshake with a 64 x 48 desktop and then sends
// bytes (in chunks of a size the first byte's low six bits give), served to
// viewers in raw, Hextile and Tight with their pseudo-encodings; with the
// first byte's bit 6 set a viewer switches encodings after every chunk.
std::string RunHostStream(const std::uint8_t* bytes, std::size_t size);

// The local capture and the viewers driven by a script: each step (one
// byte and its operands) resizes, changes, moves, sets the cursor, ends an
// update, or has a viewer switch encodings, ask or be served.
std::string RunViewerScript(const std::uint8_t* bytes, std::size_t size);

}  // namespace testsupport
