#include "platform/Resources.h"

#include "platform/ResourceTable.h"

namespace plat::res {

Bytes Get(std::string_view type, int id) {
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    const Entry& entry = kEntries[i];
    if (entry.id == id && type == entry.type) return Bytes{entry.data, entry.size};
  }
  return {};
}

}  // namespace plat::res
