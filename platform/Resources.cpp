#include "platform/Resources.h"

namespace plat::res {

// Generated from the resource list (cmake/EmbedResources.cmake).
struct Entry {
  const char* type;
  int id;
  const std::uint8_t* data;
  std::size_t size;
};
extern const Entry kEntries[];
extern const std::size_t kEntryCount;

Bytes Get(std::string_view type, int id) {
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    const Entry& entry = kEntries[i];
    if (entry.id == id && type == entry.type) return Bytes{entry.data, entry.size};
  }
  return {};
}

}  // namespace plat::res
