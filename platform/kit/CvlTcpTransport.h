#pragma once
// The kit's built-in stream transport "TCP" on a Sockets/Timers loop:
// connection-oriented, no message boundaries. Its callbacks run on the loop
// thread. Unsent bytes wait in the connection until the socket takes them.

struct CvlAllocator;
struct CvlSocketTimerLoop;
struct CvlTransport;

// NULL when out of memory.
CvlTransport* CvlTcpTransportCreate(CvlSocketTimerLoop* loop, CvlAllocator* allocator);
// Its sockets must be destroyed first.
void CvlTcpTransportDestroy(CvlTransport* transport);
