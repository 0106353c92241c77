/*
 * Creates private System V segments and keeps a process-wide table of those still mapped, ordered
 * by start address. Create adds an entry and the destructor takes it out, both raising the
 * generation under the table's lock; Find, Live and Generation only read. What they return can be
 * outdated as soon as the lock is released, so a caller has to keep the segment alive while using
 * a Place.
 */
#include "platform/SharedFrameMemory.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

namespace plat {

namespace {

struct Segment {
  int id;
  std::size_t size;
};

struct Table {
  std::mutex lock;
  // By start address.
  std::map<const std::uint8_t*, Segment, std::less<>> segments;
  std::uint64_t generation = 0;
};

Table& TheTable() {
  static Table* table = new Table;  // segments may outlive static destruction
  return *table;
}

}  // namespace

bool SharedFrameMemory::Disabled() {
  const char* off = std::getenv("NORV_NO_SHM");
  return off != nullptr && std::strcmp(off, "1") == 0;
}

std::shared_ptr<SharedFrameMemory> SharedFrameMemory::Create(std::size_t bytes) {
  if (bytes == 0 || Disabled()) return nullptr;
  // Only this user may see the screen's pixels.
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  // The segment has to be attached before it is marked for removal: without an attachment it would
  // be destroyed at once.
  void* address = shmat(id, nullptr, 0);
  // Removed at once: the server can still attach it (Linux allows that), and
  // nothing is left behind however the process ends.
  shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return nullptr;
  auto* data = static_cast<std::uint8_t*>(address);
  std::shared_ptr<SharedFrameMemory> memory;
  try {
    memory.reset(new SharedFrameMemory(id, data, bytes));
  } catch (...) {
    shmdt(address);
    return nullptr;
  }
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.lock);
  table.segments[data] = Segment{id, bytes};
  ++table.generation;
  return memory;
}

SharedFrameMemory::~SharedFrameMemory() {
  {
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.lock);
    // Unlisted before it is unmapped: the other way round, Find could return a dead address, or a
    // new segment mapped at the same address could lose its entry here.
    table.segments.erase(data_);
    ++table.generation;
  }
  shmdt(data_);
}

bool SharedFrameMemory::Find(const void* p, std::size_t bytes, Place& place) {
  const auto* at = static_cast<const std::uint8_t*>(p);
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.lock);
  // This finds the first start after p, so the entry before it is the only one that can hold p.
  auto it = table.segments.upper_bound(at);
  if (it == table.segments.begin()) return false;
  --it;
  const std::size_t offset = static_cast<std::size_t>(at - it->first);
  // Subtracting instead of adding keeps a huge bytes from wrapping. In a segment of 4096, offset
  // 3000 leaves 1096: 1096 bytes fit, 1097 don't.
  if (offset > it->second.size || bytes > it->second.size - offset) return false;
  place.id = it->second.id;
  place.base = const_cast<std::uint8_t*>(it->first);
  place.offset = offset;
  return true;
}

bool SharedFrameMemory::Live(int id) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.lock);
  for (const auto& entry : table.segments) {
    if (entry.second.id == id) return true;
  }
  return false;
}

std::uint64_t SharedFrameMemory::Generation() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.lock);
  return table.generation;
}

}  // namespace plat
