/* The bridge as the SIP stack calls it: from C, on the process-wide
 * transport. It asks for the proxy's address twice, defines pipes (null
 * texts included), is refused null buffers, and connects with a pipe id to
 * a transport server that is not there, so the proxy ends the connection.
 * Exits non-zero on any failed check. */

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/NorvTransportBridge.h"

/* CHECK counts here instead of stopping, so one run reports each check that fails; main turns the
   count into the exit status. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro a single statement that needs its semicolon. Unlike
   assert, it is never compiled out, so calls with side effects may stand inside the condition. */
#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

/* A loopback port that nothing listens on. */
static uint16_t ClosedPort(void) {
  struct sockaddr_in address;
  socklen_t size = sizeof address;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* The zeroed sin_port asks the kernel for a free port, and getsockname then overwrites address
     with the one chosen. listen is never called. */
  if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      getsockname(fd, (struct sockaddr*)&address, &size) != 0) {
    return 9;
  }
  /* Only the number is kept: with the socket closed, a connect to that port finds no listener. */
  close(fd);
  return ntohs(address.sin_port);
}

static int AllZero(const unsigned char* bytes, size_t size) {
  size_t i;
  for (i = 0; i < size; ++i)
    if (bytes[i] != 0) return 0;
  return 1;
}

/* 1 once the peer has ended the connection, 0 after 30 s without that. */
static int WaitClosed(int fd) {
  char chunk[256];
  for (;;) {
    struct pollfd p;
    int ready;
    ssize_t got;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    /* The 30000 ms start again on each round, so a peer that keeps sending keeps the wait going. */
    ready = poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    got = recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    /* 0 is an orderly end and a negative result an error such as a reset; both count as closed.
       Received bytes are dropped. */
    if (got <= 0) return 1;
  }
}

int main(void) {
  char address[NORV_TRANSPORT_PROXY_ADDRESS_SIZE];
  char again[NORV_TRANSPORT_PROXY_ADDRESS_SIZE];
  unsigned char id[NORV_TRANSPORT_PIPE_ID_SIZE];
  unsigned char other[NORV_TRANSPORT_PIPE_ID_SIZE];
  NorvTransportPipeDefinition definition;
  NorvTransportPipeDefinition bare;
  struct sockaddr_in proxy;
  int port;
  int fd;

  CHECK(NorvTransportGetLocalhostProxyAddress(address) == 1);
  CHECK(NorvTransportGetLocalhostProxyAddress(again) == 1);
  CHECK(strcmp(address, "127.0.0.1") == 0);
  /* The buffer holds two C strings, the host at the start and the port as decimal text at the
     offset. Both calls must name the same port. */
  CHECK(strcmp(address + NORV_TRANSPORT_PROXY_PORT_OFFSET, again + NORV_TRANSPORT_PROXY_PORT_OFFSET) == 0);
  /* atoi gives 0 for text that is no number, which the range check then refuses. */
  port = atoi(address + NORV_TRANSPORT_PROXY_PORT_OFFSET);
  CHECK(port > 0 && port < 65536);
  CHECK(NorvTransportGetLocalhostProxyAddress(NULL) == 0);

  memset(&definition, 0, sizeof definition);
  definition.server_config.server_host = "127.0.0.1";
  definition.server_config.server_port = ClosedPort();
  definition.server_config.tls_host = "";
  definition.server_config.proxy_host = "";
  definition.server_config.proxy_user = "";
  definition.server_config.proxy_password = "";
  definition.server_config.allowed_kinds = 1; /* plain TCP only */
  definition.host = "192.0.2.7";
  definition.port = 5060;
  definition.protocol = 1;
  definition.qos = 0;
  /* Cleared first, so that a non-zero byte afterwards proves the call filled the id. */
  memset(id, 0, sizeof id);
  CHECK(NorvTransportDefineLocalhostPipe(id, &definition) == 1);
  CHECK(!AllZero(id, sizeof id));
  CHECK(NorvTransportDefineLocalhostPipe(NULL, &definition) == 0);
  CHECK(NorvTransportDefineLocalhostPipe(other, NULL) == 0);

  /* All texts are null and all numbers 0 here; such a definition still gets a pipe, with an id
     different from the first. */
  memset(&bare, 0, sizeof bare);
  memset(other, 0, sizeof other);
  CHECK(NorvTransportDefineLocalhostPipe(other, &bare) == 1);
  CHECK(memcmp(other, id, sizeof id) != 0);

  fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&proxy, 0, sizeof proxy);
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons((uint16_t)port);
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(fd >= 0 && connect(fd, (struct sockaddr*)&proxy, sizeof proxy) == 0);
  /* The raw id is the first thing sent on the connection. MSG_NOSIGNAL turns a broken pipe into a
     failed check rather than a SIGPIPE that kills the test. */
  CHECK(send(fd, id, sizeof id, MSG_NOSIGNAL) == (ssize_t)sizeof id);
  CHECK(WaitClosed(fd));
  close(fd);

  if (failures == 0) printf("all checks passed\n");
  return failures == 0 ? 0 : 1;
}
