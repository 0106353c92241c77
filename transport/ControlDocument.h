#pragma once
// The XML documents of a MUX's control channel (channel 0): the commands the
// client sends, written byte for byte as the server expects them (declaration
// line, one element per line, tab indents, " />" for empty elements), and the
// server's replies and notifications read back into plain fields. Pure
// functions; any thread.

#include <cstdint>
#include <map>
#include <string>

#include "transport/QosClass.h"
#include "transport/TransportType.h"

namespace norv::transport::client::impl {

// One document from the server. Missing attributes read as "" (numbers 0).
struct ServerMessage {
  enum Kind { REPLY, NOTIFICATION, OTHER };
  Kind kind = OTHER;
  // reply: id and status; notification: id and event.
  std::string id;
  std::string status;
  std::string event;
  // reply: server_endpoint channel; notification: the closed channel. Cut
  // to 16 bits.
  std::uint16_t channel = 0;
  // reply: the server's view of the channel's endpoints.
  std::string local;
  std::string remote;
  // notification: why the server closed the channel.
  std::string explanation;
  // The whole document written again in the form commands are written.
  std::string text;

  bool Succeeded() const { return status == "ok"; }
};

class ControlDocument {
 public:
  using Metadata = std::map<std::string, std::string>;

  // A fresh random command id: 36 lower-case hex digits and hyphens (8-4-4-4-12).
  static std::string NewCommandId();

  // "TCP" for TRANSPORT_TCP, "UDP" for anything else.
  static std::string MuxRequest(const std::string& id, const std::string& host, QosClass qos,
                                std::uint16_t port, TransportType protocol, const Metadata& metadata);
  static std::string CloseRequest(const std::string& id, std::uint16_t channel);
  static std::string ReopenRequest(const std::string& id, const std::string& host, std::uint16_t port,
                                   std::uint16_t channel);
  static std::string StatusRequest(const std::string& id, const std::string& purpose, const Metadata& metadata);

  // The value of `id` on the `command` element of one of the documents above.
  static std::string CommandId(const std::string& document);
  static std::string CommandName(const std::string& document);

  // Reads one server document. A document that is not well-formed gives
  // false with the parser's status number and description.
  static bool Parse(const std::string& text, ServerMessage& message, int& errorCode, std::string& description);
};

}  // namespace norv::transport::client::impl
