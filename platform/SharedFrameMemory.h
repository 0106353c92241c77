#pragma once
// Memory for frames that the X server can write into directly: a private
// System V shared-memory segment (mode 0600), marked for removal as soon as
// this process has it mapped, so it goes with the last detach even if the
// process dies. The process keeps a table of its live segments, so a
// grabber can tell from a frame's address alone that the server may write
// there, and which segment to name.
//
// NORV_NO_SHM=1 in the environment turns it off (Create gives null), as
// does a system without System V shared memory.
//
// Threads: any; the table is locked.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace plat {

class SharedFrameMemory {
 public:
  // bytes of zeroed memory; null when shared memory is off or refused.
  static std::shared_ptr<SharedFrameMemory> Create(std::size_t bytes);
  ~SharedFrameMemory();
  SharedFrameMemory(const SharedFrameMemory&) = delete;
  SharedFrameMemory& operator=(const SharedFrameMemory&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  // The segment's id (shmid).
  int Id() const { return id_; }

  // Where [p, p + bytes) lies: the segment's id, the address it is mapped
  // at and p's offset in it. False when no live segment holds all of it.
  struct Place {
    int id = -1;
    std::uint8_t* base = nullptr;
    std::size_t offset = 0;
  };
  static bool Find(const void* p, std::size_t bytes, Place& place);
  // Whether the segment of that id is still mapped here.
  static bool Live(int id);
  // Changes whenever a segment comes or goes.
  static std::uint64_t Generation();

  // Whether the environment turns shared memory off.
  static bool Disabled();

 private:
  SharedFrameMemory(int id, std::uint8_t* data, std::size_t size) : id_(id), data_(data), size_(size) {}

  int id_;
  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace plat
