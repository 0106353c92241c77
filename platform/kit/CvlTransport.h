#pragma once
// The kit's transports as C-layout operation tables: a transport makes
// sockets for local addresses, a socket listens (accepts) and opens
// connections, a connection sends and reports its state. The record of each
// starts with its table, so the record's address is its handle. Plug-ins
// (TLS, MUX) fill the same tables over another transport.
//
// Callbacks of the built-in transports run on their Sockets/Timers loop
// thread; the user's connection handler may destroy the connection it is
// told about from inside the callback. Sends may come from any thread.
//
// A layered transport (TLS, MUX) has no table of its own for what its base
// socket reports: it listens on the base socket with a CvlConnectionHandler
// whose context is its own socket, returns its own connection from accepted
// (and passes it as the user data of the base connections it opens), so every
// base callback arrives with the layered connection it belongs to.

#include <cstddef>
#include <cstdint>

#include "platform/kit/CvlBuffer.h"

struct CvlTransport;
struct CvlSocket;
struct CvlConnection;
struct CvlTransportAddress;

// Connection states: 1 connected, 2 connecting, 0 closed or failed.
enum { CVL_CONNECTION_CLOSED = 0, CVL_CONNECTION_CONNECTED = 1, CVL_CONNECTION_CONNECTING = 2 };

// What a transport tells its user. accepted returns the user data of the new
// connection; NULL refuses (the transport closes it). data's complete is
// true on transports that preserve message boundaries (each call one
// message). datagram brings a message of a connectionless socket with its
// sender.
struct CvlConnectionHandler {
  void* (*accepted)(CvlSocket* socket, CvlConnection* connection, CvlTransport* transport, void* context);
  void (*connectComplete)(CvlConnection* connection, void* user, bool ok, void* context);
  void (*closed)(CvlConnection* connection, void* user, void* context);
  void (*data)(CvlConnection* connection, void* user, const uint8_t* bytes, size_t count, bool complete,
               void* context);
  void (*datagram)(CvlSocket* socket, const uint8_t* bytes, size_t count, const CvlTransportAddress* from,
                   void* context);
  void* context;
};

// Option operations at fixed places of the socket and connection tables; a
// layered transport forwards each to its base's operation at the same place.
// A NULL place, or a value of the wrong size, is a failure.
enum { CVL_OPTION_PLACES = 6 };
// The connection place that switches the sending delay off (TCP_NODELAY);
// value: an int, non-zero for no delay.
enum { CVL_CONNECTION_OPTION_NO_DELAY = 0 };
typedef bool (*CvlSocketOption)(CvlSocket* socket, void* value, size_t size);
typedef bool (*CvlConnectionOption)(CvlConnection* connection, void* value, size_t size);

struct CvlTransportOps {
  const char* name;  // found by exactly this name
  bool connectionOriented;
  bool preservesBoundaries;
  // A socket for the local address (bound now when it has an IP part; an
  // address without one, or of type 1, gives a socket that only connects
  // out); NULL when the address is in use or resources run out.
  CvlSocket* (*createSocket)(CvlTransport* transport, const CvlTransportAddress* local);
  void (*destroySocket)(CvlTransport* transport, CvlSocket* socket);
  // Address extension of a plug-in (NULL entries: the transport has none).
  bool (*attachExtension)(CvlTransport* transport, CvlTransportAddress* address);
  bool (*copyExtension)(CvlTransport* transport, CvlTransportAddress* to, const CvlTransportAddress* from);
  void (*freeExtension)(CvlTransport* transport, CvlTransportAddress* address);
};

struct CvlSocketOps {
  // Installs the handler and starts accepting (or, on a socket that only
  // connects out or has no connections, receiving). False when it cannot.
  bool (*listen)(CvlSocket* socket, const CvlConnectionHandler* handler);
  void (*stopListening)(CvlSocket* socket);
  // *status: 1 connected, 2 connecting (one connectComplete follows), 0 failed (NULL).
  CvlConnection* (*createConnection)(CvlSocket* socket, const CvlTransportAddress* destination, void* user,
                                     int* status);
  // Closes and frees; no callback of it runs after this returns.
  void (*destroyConnection)(CvlSocket* socket, CvlConnection* connection);
  bool (*localAddress)(CvlSocket* socket, CvlTransportAddress* out);
  // One datagram to an address (connectionless transports; NULL otherwise).
  bool (*sendTo)(CvlSocket* socket, const void* bytes, size_t count, const CvlTransportAddress* to);
  CvlSocketOption option[CVL_OPTION_PLACES];
};

struct CvlConnectionOps {
  int (*state)(CvlConnection* connection);
  // Shuts the connection down without a callback; destroy it afterwards.
  void (*close)(CvlConnection* connection);
  bool (*send)(CvlConnection* connection, const void* bytes, size_t count);
  // The buffers in order, as one write where the transport can.
  bool (*sendv)(CvlConnection* connection, const CvlBuffer* buffers, size_t count);
  bool (*remoteAddress)(CvlConnection* connection, CvlTransportAddress* out);
  CvlConnectionOption option[CVL_OPTION_PLACES];
};

struct CvlTransport {
  const CvlTransportOps* ops;
};
struct CvlSocket {
  const CvlSocketOps* ops;
};
struct CvlConnection {
  const CvlConnectionOps* ops;
};

// The option at a place, false when the table has none there.
inline bool CvlSocketSetOption(CvlSocket* socket, unsigned place, void* value, size_t size) {
  return place < CVL_OPTION_PLACES && socket->ops->option[place] && socket->ops->option[place](socket, value, size);
}
inline bool CvlConnectionSetOption(CvlConnection* connection, unsigned place, void* value, size_t size) {
  return place < CVL_OPTION_PLACES && connection->ops->option[place] &&
         connection->ops->option[place](connection, value, size);
}
