/*
 * Turns the C records into the transport's own types and carries out the two bridge calls. Each
 * call checks its pointers first, then asks the getter for the transport and holds that reference
 * until it returns. Exceptions from the getter, the conversion or the transport are logged and
 * become 0, so none crosses into C code.
 */
#include "transport/NorvTransportBridgeImpl.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "log/Log.h"

namespace norv::transport::bridge {

namespace {

#define BRIDGE_LOG(level) NORV_LOG(norv::log::level, norv::log::GENERAL)

const char kGetAddress[] = "NorvTransportGetLocalhostProxyAddress";
const char kDefinePipe[] = "NorvTransportDefineLocalhostPipe";

// The check is needed because building a std::string from a null pointer is undefined.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// The value comes from C unchecked, so only listed classes are cast; 3 or -1, for example, becomes
// QOS_NORMAL.
QosClass ToQosClass(std::int32_t value) {
  switch (value) {
    case QOS_SIGNALING:
    case QOS_VOIP_RTP:
    case QOS_VIDEO_RTP:
    case QOS_BULK:
      return static_cast<QosClass>(value);
    default:
      return QOS_NORMAL;
  }
}

// The texts are copied, so the caller may free its record once the call has returned.
TransportServerConfig ToServerConfig(const NorvTransportServerConfig& record) {
  TransportServerConfig config;
  config.serverHost = Text(record.server_host);
  config.serverPort = record.server_port;
  config.tlsHost = Text(record.tls_host);
  config.tlsPort = record.tls_port;
  config.proxyHost = Text(record.proxy_host);
  config.proxyPort = record.proxy_port;
  config.proxyUser = Text(record.proxy_user);
  config.proxyPassword = Text(record.proxy_password);
  config.allowedKinds = record.allowed_kinds;
  config.proxyTls = record.proxy_tls != 0;
  return config;
}

LocalhostPipeDefinition ToPipeDefinition(const NorvTransportPipeDefinition& record) {
  LocalhostPipeDefinition definition;
  definition.serverConfig = ToServerConfig(record.server_config);
  definition.host = Text(record.host);
  definition.port = record.port;
  // Only 0 means UDP; 1, 17 or -1 all give TCP.
  definition.protocol = record.protocol != 0 ? TRANSPORT_TCP : TRANSPORT_UDP;
  definition.qos = ToQosClass(record.qos);
  return definition;
}

int GetLocalhostProxyAddress(const TransportGetter& getTransport, void* out) {
  try {
    if (!out) {
      BRIDGE_LOG(ERROR) << kGetAddress << ": " << "No address buffer";
      return 0;
    }
    const std::shared_ptr<client::ClientTransport> transport = getTransport();
    if (!transport) return 0;
    return transport->GetLocalhostProxyAddress(static_cast<char*>(out)) ? 1 : 0;
  } catch (const std::exception& e) {
    BRIDGE_LOG(ERROR) << kGetAddress << ": " << "Unexpected exception: " << e.what();
  } catch (...) {
    BRIDGE_LOG(ERROR) << kGetAddress << ": " << "Unexpected unknown exception";
  }
  return 0;
}

int DefineLocalhostPipe(const TransportGetter& getTransport, void* idOut, const void* definition) {
  try {
    if (!idOut || !definition) {
      BRIDGE_LOG(ERROR) << kDefinePipe << ": " << "No pipe definition or id buffer";
      return 0;
    }
    const std::shared_ptr<client::ClientTransport> transport = getTransport();
    if (!transport) return 0;
    // The conversion stays inside the try because copying the texts can run out of memory.
    const client::ClientTransport::PipeId id =
        transport->DefineLocalhostPipe(ToPipeDefinition(*static_cast<const NorvTransportPipeDefinition*>(definition)));
    // An id of zeros is how the transport reports that no pipe was defined; returning here leaves
    // idOut untouched.
    if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) return 0;
    std::memcpy(idOut, id.data(), id.size());
    return 1;
  } catch (const std::exception& e) {
    BRIDGE_LOG(ERROR) << kDefinePipe << ": " << "Unexpected exception: " << e.what();
  } catch (...) {
    BRIDGE_LOG(ERROR) << kDefinePipe << ": " << "Unexpected unknown exception";
  }
  return 0;
}

}  // namespace norv::transport::bridge
