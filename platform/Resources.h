#pragma once
// The resources compiled into the program: pictures, sounds, region outlines,
// strings and dialog templates, each found by its type ("PNG", "BINARY",
// "WAVE", "ICON", "STRING", ...) and number. The list lives in
// gui/resources/resources.list and is turned into a table at build time.
// Any thread; the bytes live as long as the program.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat::res {

struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  explicit operator bool() const { return data != nullptr; }
};

// Nothing (a null Bytes) when no resource of that type and number exists.
Bytes Get(std::string_view type, int id);

}  // namespace plat::res
