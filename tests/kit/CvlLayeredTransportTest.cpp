// A transport layered over the kit's TCP as TLS and MUX are: the base socket
// reports to the layer through a connection handler whose per-connection
// user data is the layered connection, and options forward place by place.

#include <gtest/gtest.h>

#include <string>

#include "kit/KitTransportFixture.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"

namespace {

struct LayerConnection;

// The face has to stay the first member: the operations receive a CvlSocket pointer and cast it
// back to the whole struct.
struct LayerSocket {
  CvlSocket face;
  CvlSocket* base;
  CvlConnectionHandler user;     // the kit user's handler
  CvlConnectionHandler receiver; // what the base socket calls
};

// The face comes first for the same cast. This object is the user data of the base connection,
// while the field user holds what the kit user attached to the layered one. It lives on the heap
// until DestroyConnection.
struct LayerConnection {
  CvlConnection face;
  LayerSocket* socket;
  CvlConnection* base;
  void* user;
};

// Declared ahead because NewConnection needs the address of a table whose entries are defined
// further down.
extern const CvlSocketOps kLayerSocketOps;
extern const CvlConnectionOps kLayerConnectionOps;

// An accepted connection knows its base at once; an outgoing one passes nullptr and gets its base
// when the base socket has created it.
LayerConnection* NewConnection(LayerSocket* s, CvlConnection* base, void* user) {
  return new LayerConnection{{&kLayerConnectionOps}, s, base, user};
}

// Puts the layer between base and user: the user's handler is copied aside and the base gets the
// receiver instead. The lambdas capture nothing, so they find the layer through the context, which
// comes back as their last argument.
bool Listen(CvlSocket* socket, const CvlConnectionHandler* handler) {
  auto* s = reinterpret_cast<LayerSocket*>(socket);
  s->user = *handler;
  s->receiver.context = s;
  s->receiver.accepted = [](CvlSocket*, CvlConnection* base, CvlTransport*, void* self) -> void* {
    auto* s = static_cast<LayerSocket*>(self);
    // The layered connection must exist before the user is called, since its face is what the user
    // is told about; the user's answer is stored afterwards.
    LayerConnection* c = NewConnection(s, base, nullptr);
    c->user = s->user.accepted(&s->face, &c->face, nullptr, s->user.context);
    // The returned pointer becomes the base connection's user data and arrives as "layered" in the
    // later callbacks.
    return c;
  };
  s->receiver.connectComplete = [](CvlConnection*, void* layered, bool ok, void* self) {
    auto* s = static_cast<LayerSocket*>(self);
    auto* c = static_cast<LayerConnection*>(layered);
    s->user.connectComplete(&c->face, c->user, ok, s->user.context);
  };
  s->receiver.closed = [](CvlConnection*, void* layered, void* self) {
    auto* s = static_cast<LayerSocket*>(self);
    auto* c = static_cast<LayerConnection*>(layered);
    // Only passes the news on. The object stays usable until the user destroys it, and the test
    // still asks for its state after this call.
    s->user.closed(&c->face, c->user, s->user.context);
  };
  s->receiver.data = [](CvlConnection*, void* layered, const uint8_t* bytes, size_t count, bool complete,
                        void* self) {
    auto* s = static_cast<LayerSocket*>(self);
    auto* c = static_cast<LayerConnection*>(layered);
    // The layer's own work on the bytes: here it upper-cases them.
    std::string text(reinterpret_cast<const char*>(bytes), count);
    // The cast matters because toupper is not defined for negative char values other than EOF.
    for (char& ch : text) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // The bytes belong to a local string that ends with this callback, so a user who needs them
    // longer must copy them.
    s->user.data(&c->face, c->user, reinterpret_cast<const uint8_t*>(text.data()), text.size(), complete,
                 s->user.context);
  };
  s->receiver.datagram = nullptr;
  // Comes last, because callbacks can arrive as soon as the base is listening.
  return s->base->ops->listen(s->base, &s->receiver);
}
void StopListening(CvlSocket* socket) {
  auto* s = reinterpret_cast<LayerSocket*>(socket);
  s->base->ops->stopListening(s->base);
}
CvlConnection* CreateConnection(CvlSocket* socket, const CvlTransportAddress* to, void* user, int* status) {
  auto* s = reinterpret_cast<LayerSocket*>(socket);
  // Created before the base connection, which needs it as its user data; if the base gives none,
  // it is deleted again and the caller gets nullptr with the status from the base.
  LayerConnection* c = NewConnection(s, nullptr, user);
  c->base = s->base->ops->createConnection(s->base, to, c, status);
  if (!c->base) {
    delete c;
    return nullptr;
  }
  return &c->face;
}
void DestroyConnection(CvlSocket*, CvlConnection* connection) {
  auto* c = reinterpret_cast<LayerConnection*>(connection);
  // The base connection goes first because it still carries c as its user data.
  c->socket->base->ops->destroyConnection(c->socket->base, c->base);
  delete c;
}
bool LocalAddress(CvlSocket* socket, CvlTransportAddress* out) {
  auto* s = reinterpret_cast<LayerSocket*>(socket);
  return s->base->ops->localAddress(s->base, out);
}
int State(CvlConnection* connection) {
  auto* c = reinterpret_cast<LayerConnection*>(connection);
  return c->base->ops->state(c->base);
}
bool Send(CvlConnection* connection, const void* bytes, size_t count) {
  auto* c = reinterpret_cast<LayerConnection*>(connection);
  return c->base->ops->send(c->base, bytes, count);
}
// The option table holds plain functions that are not told their place, so each place gets its own
// instance with the number built in.
template <unsigned Place>
bool ForwardOption(CvlConnection* connection, void* value, size_t size) {
  auto* c = reinterpret_cast<LayerConnection*>(connection);
  // Going through the kit's function lets the base table decide: place 1 has a forwarder here, yet
  // setting it fails as the TCP place is empty.
  return CvlConnectionSetOption(c->base, Place, value, size);
}

// The option places of the socket stay empty, so setting a socket option on the layer fails.
const CvlSocketOps kLayerSocketOps = {Listen, StopListening, CreateConnection, DestroyConnection, LocalAddress,
                                      nullptr, {}};
const CvlConnectionOps kLayerConnectionOps = {
    State,
    nullptr,
    Send,
    nullptr,
    nullptr,
    {ForwardOption<0>, ForwardOption<1>, ForwardOption<2>, ForwardOption<3>, ForwardOption<4>, ForwardOption<5>}};

class CvlLayeredTransportTest : public KitTransportFixture<CvlTcpTransportCreate, CvlTcpTransportDestroy> {
 protected:
  CvlSocket* Layered(LayerSocket* layer, const char* local) {
    *layer = LayerSocket{{&kLayerSocketOps}, Socket(local), {}, {}};
    EXPECT_NE(layer->base, nullptr);
    // The client listens too, although it has no local address, because Listen is what installs
    // the handler its connections report to.
    EXPECT_TRUE(layer->face.ops->listen(&layer->face, recorder_.handler()));
    return &layer->face;
  }
};

TEST_F(CvlLayeredTransportTest, TheBaseReportsToTheLayerWithTheLayeredConnection) {
  LayerSocket serverLayer, clientLayer;
  CvlSocket* server = Layered(&serverLayer, "127.0.0.1:0");
  CvlSocket* client = Layered(&clientLayer, nullptr);
  CvlTransportAddress to;
  ASSERT_TRUE(CvlTransportAddressConstructFromText(&to, transport_, Local(serverLayer.base).c_str(), nullptr));
  int status = -1;
  CvlConnection* out = client->ops->createConnection(client, &to, this, &status);
  CvlTransportAddressDestruct(&to);
  ASSERT_NE(out, nullptr);
  // A completion is awaited only when the connection was still under way on return.
  if (status == CVL_CONNECTION_CONNECTING) {
    ASSERT_TRUE(recorder_.Wait([&] { return !recorder_.Connects().empty(); }));
    EXPECT_EQ(recorder_.Connects().front(), std::make_pair(out, true));
  }
  CvlConnection* in = recorder_.WaitAccepted();
  ASSERT_NE(in, nullptr);
  // The user must have been given the layered connection, not the base one.
  EXPECT_EQ(reinterpret_cast<LayerConnection*>(in)->face.ops, &kLayerConnectionOps);

  ASSERT_TRUE(out->ops->send(out, "hello", 5));
  ASSERT_TRUE(recorder_.WaitData(in, 5));
  // Send forwards the bytes unchanged; the capitals come from the receiving layer.
  EXPECT_EQ(recorder_.Data(in), "HELLO");

  // Options: the TCP place forwards; a wrong size, an empty place or one
  // past the table fails.
  int on = 1;
  EXPECT_TRUE(CvlConnectionSetOption(out, CVL_CONNECTION_OPTION_NO_DELAY, &on, sizeof on));
  EXPECT_FALSE(CvlConnectionSetOption(out, CVL_CONNECTION_OPTION_NO_DELAY, &on, 1));
  EXPECT_FALSE(CvlConnectionSetOption(out, 1, &on, sizeof on));
  EXPECT_FALSE(CvlConnectionSetOption(out, CVL_OPTION_PLACES, &on, sizeof on));
  EXPECT_FALSE(CvlSocketSetOption(server, 0, &on, sizeof on));

  client->ops->destroyConnection(client, out);
  ASSERT_TRUE(recorder_.WaitClosed(in));
  EXPECT_EQ(in->ops->state(in), CVL_CONNECTION_CLOSED);
  // The close seen above freed nothing, so the accepted side is destroyed explicitly.
  server->ops->destroyConnection(server, in);
  EXPECT_TRUE(recorder_.AllOnLoopThread());
}

}  // namespace
