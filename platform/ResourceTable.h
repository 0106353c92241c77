#pragma once
// The table of compiled-in resources: written at build time from the
// resource list (cmake/EmbedResources.cmake), read by plat::res::Get.

#include <cstddef>
#include <cstdint>

namespace plat::res {

struct Entry {
  const char* type;
  int id;
  const std::uint8_t* data;
  std::size_t size;
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace plat::res
