#ifndef NORV_TRANSPORT_BRIDGE_H
#define NORV_TRANSPORT_BRIDGE_H
/* The multiplexed transport for C code that can only open plain TCP
 * connections (the SIP stack): it defines a localhost pipe to its peer, gets
 * a 16-byte id, connects to the localhost proxy's address and sends the id
 * as its first 16 bytes; everything after that is relayed to the peer
 * through the process-wide client transport.
 *
 * Both functions may be called from any thread, never throw, and answer 1
 * on success and 0 on failure. Texts are NUL-terminated; a null text counts
 * as empty. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the buffer NorvTransportGetLocalhostProxyAddress fills: the host
 * at offset 0 and the port in decimal at offset 64, each NUL-terminated. */
#define NORV_TRANSPORT_PROXY_ADDRESS_SIZE 128
#define NORV_TRANSPORT_PROXY_PORT_OFFSET 64
#define NORV_TRANSPORT_PIPE_ID_SIZE 16

/* A transport server and how to reach it. Ports are taken as they are (0
 * stays 0); the connect time-outs are the transport's defaults. */
typedef struct NorvTransportServerConfig {
  const char* server_host;
  uint16_t server_port;
  const char* tls_host;
  uint16_t tls_port;
  const char* proxy_host;
  uint16_t proxy_port;
  const char* proxy_user;
  const char* proxy_password;
  /* Bit n allows server connection kind n: 0 TCP, 1 TLS, 2 TCP through
   * the proxy, 3 TLS through the proxy. */
  uint32_t allowed_kinds;
  /* Nonzero: the proxy is an https:// one, spoken to over TLS. */
  uint32_t proxy_tls;
} NorvTransportServerConfig;

/* Where a pipe leads. */
typedef struct NorvTransportPipeDefinition {
  NorvTransportServerConfig server_config;
  const char* host;
  uint16_t port;
  /* 0 for UDP, anything else for TCP. */
  int32_t protocol;
  /* 0 signalling, 1 voice, 2 video, 4 bulk; anything else normal. */
  int32_t qos;
} NorvTransportPipeDefinition;

/* out: NORV_TRANSPORT_PROXY_ADDRESS_SIZE bytes. The first call starts the
 * proxy; later calls answer the same address. */
int NorvTransportGetLocalhostProxyAddress(void* out);

/* definition: a NorvTransportPipeDefinition; id_out: 16 bytes, written
 * only on success. */
int NorvTransportDefineLocalhostPipe(void* id_out, const void* definition);

#ifdef __cplusplus
}
#endif

#endif /* NORV_TRANSPORT_BRIDGE_H */
