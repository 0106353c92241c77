#pragma once
// One established byte-stream connection, whatever the I/O strategy or the
// stream underneath. Every operation may be called from any thread.

#include "net/SendResult.h"

class ACE_INET_Addr;

class IConnection {
 public:
  virtual ~IConnection() = default;

  // One direct write of all the bytes; true when the stream took them all.
  virtual bool Send(const char* data, unsigned length) = 0;
  // Queues the payload; the completion gets SEND_OK or SEND_FAILED at most
  // once, on the thread that finished or dropped the packet. The caller must
  // not change the payload until then.
  virtual void AsyncSend(const SendPayload& payload, const SendCompletion& completion) = 0;
  virtual void SuspendReceive() = 0;
  virtual void ResumeReceive() = 0;
  virtual void Close() = 0;
  // Bytes readable at once without blocking; -1 (errno set) when unknown.
  virtual int GetAvailableBytes() { return -1; }
  // The unspecified address until the connection has opened.
  virtual const ACE_INET_Addr& GetRemoteAddress() const = 0;
  virtual const ACE_INET_Addr& GetLocalAddress() const = 0;
};
