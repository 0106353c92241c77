#pragma once
// IParticipant: the peer behind one reflector slot (the hub connection, or a
// viewer connection behind it). The reflector calls it from inside its
// locked entries, on whichever thread entered the session.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class IParticipant {
 public:
  using Completion = std::function<void()>;

  virtual ~IParticipant() = default;

  // Copies the bytes and sends them. A non-empty completion runs once, on the
  // transport's thread, when the transport reports the bytes sent; with no
  // open connection nothing is sent and the completion is dropped.
  virtual void Send(const void* bytes, std::size_t length, Completion completion) = 0;
  // Runs the function at once on the calling thread.
  virtual void Run(std::function<void()> function) = 0;
  // Names the peer in log lines.
  virtual std::string GetToken() = 0;
  // Whether this peer's key and pointer events may be used.
  virtual bool AcceptsInput() { return true; }
  // An update ending with a LastRect marker was queued.
  virtual void UpdateSent() {}
  virtual void DesktopSizeSent(std::uint16_t /*width*/, std::uint16_t /*height*/) {}
  // The peer asked for an update.
  virtual void UpdateRequested() {}
};
