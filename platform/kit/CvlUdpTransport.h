#pragma once
// The kit's built-in datagram transport "UDP" on a Sockets/Timers loop:
// connectionless, each message one datagram (message boundaries kept).
// Received datagrams reach the handler's datagram callback with their
// sender's address, on the loop thread; a "connection" names a destination
// for send.

struct CvlAllocator;
struct CvlSocketTimerLoop;
struct CvlTransport;

CvlTransport* CvlUdpTransportCreate(CvlSocketTimerLoop* loop, CvlAllocator* allocator);
void CvlUdpTransportDestroy(CvlTransport* transport);
