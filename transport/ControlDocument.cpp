/*
 * Writes the client's commands as XML text and reads the server's documents back into a
 * ServerMessage. Each request builds a pugixml document that starts with a command element
 * carrying id and cmd, adds its details and goes through Serialise. A caller can get the id back
 * out of the finished text with CommandId and use it to match the reply, whose id Parse delivers.
 * Apart from the per-thread random generator there is no state between calls.
 */
#include "transport/ControlDocument.h"

#include <pugixml.hpp>

#include <random>
#include <sstream>

namespace norv::transport::client::impl {

namespace {

// No declaration node is ever added to the documents, so pugixml writes its default declaration
// line itself.
std::string Serialise(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// The map is walked in key order, so equal metadata gives the same text whatever the order of
// insertion.
void AddMetadata(pugi::xml_node parent, const ControlDocument::Metadata& metadata) {
  for (const auto& [name, value] : metadata) {
    auto entry = parent.append_child("metadata");
    entry.append_attribute("name") = name.c_str();
    entry.append_attribute("value") = value.c_str();
  }
}

// Returns the node because a status request hangs its purpose and metadata on it; the other
// requests put their details in a second element beside it.
pugi::xml_node AddCommand(pugi::xml_document& document, const std::string& id, const char* cmd) {
  auto command = document.append_child("command");
  command.append_attribute("id") = id.c_str();
  command.append_attribute("cmd") = cmd;
  return command;
}

std::string QosText(QosClass qos) {
  std::ostringstream out;
  out << qos;
  return out.str();
}

// Gives "" for text that does not parse as well as for a missing element or attribute, since
// pugixml's null nodes read as empty.
std::string CommandAttribute(const std::string& text, const char* name) {
  pugi::xml_document document;
  if (!document.load_buffer(text.data(), text.size())) return "";
  return document.child("command").attribute(name).value();
}

}  // namespace

// One generator per thread, so that no lock is needed.
std::string ControlDocument::NewCommandId() {
  // Version 4, variant 1: 122 random bits.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t r = generator();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Keeps the low four bits and sets the version: 0xAB becomes 0x4B. The next line does the same
  // for the variant in the top two bits: 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go in before bytes 4, 6, 8 and 10, two digits per byte: 32 digits and 4 hyphens make
    // the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

std::string ControlDocument::MuxRequest(const std::string& id, const std::string& host, QosClass qos,
                                        std::uint16_t port, TransportType protocol, const Metadata& metadata) {
  pugi::xml_document document;
  AddCommand(document, id, "mux_request");
  auto request = document.append_child("mux_request");
  request.append_attribute("host") = host.c_str();
  request.append_attribute("qos") = QosText(qos).c_str();
  request.append_attribute("port") = static_cast<unsigned int>(port);
  request.append_attribute("protocol") = protocol == TRANSPORT_TCP ? "TCP" : "UDP";
  AddMetadata(request, metadata);
  return Serialise(document);
}

std::string ControlDocument::CloseRequest(const std::string& id, std::uint16_t channel) {
  pugi::xml_document document;
  AddCommand(document, id, "close_request");
  document.append_child("close_request").append_attribute("channel") = static_cast<unsigned int>(channel);
  return Serialise(document);
}

std::string ControlDocument::ReopenRequest(const std::string& id, const std::string& host, std::uint16_t port,
                                           std::uint16_t channel) {
  pugi::xml_document document;
  AddCommand(document, id, "mux_reopen_request");
  auto request = document.append_child("mux_reopen_request");
  request.append_attribute("host") = host.c_str();
  request.append_attribute("port") = static_cast<unsigned int>(port);
  request.append_attribute("channel") = static_cast<unsigned int>(channel);
  return Serialise(document);
}

std::string ControlDocument::StatusRequest(const std::string& id, const std::string& purpose,
                                           const Metadata& metadata) {
  pugi::xml_document document;
  auto command = AddCommand(document, id, "status_request");
  command.append_attribute("purpose") = purpose.c_str();
  AddMetadata(command, metadata);
  return Serialise(document);
}

std::string ControlDocument::CommandId(const std::string& document) { return CommandAttribute(document, "id"); }

std::string ControlDocument::CommandName(const std::string& document) {
  return CommandAttribute(document, "cmd");
}

bool ControlDocument::Parse(const std::string& text, ServerMessage& message, int& errorCode,
                            std::string& description) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size());
  if (!result) {
    errorCode = static_cast<int>(result.status);
    description = result.description();
    return false;
  }
  // Clears what an earlier use left in message. On a parse error message is not touched, and on
  // success errorCode and description are not.
  message = ServerMessage();
  // The default parse options leave out declaration and comments, so the first child is an
  // element. A reply's server_endpoint and endpoint are its siblings, not its children, and are
  // therefore looked up on the document.
  const pugi::xml_node first = document.first_child();
  const std::string kind = first.name();
  if (kind == "reply") {
    message.kind = ServerMessage::REPLY;
    message.id = first.attribute("id").value();
    message.status = first.attribute("status").value();
    message.channel = static_cast<std::uint16_t>(document.child("server_endpoint").attribute("channel").as_uint());
    message.local = document.child("endpoint").attribute("local").value();
    message.remote = document.child("endpoint").attribute("remote").value();
  } else if (kind == "notification") {
    message.kind = ServerMessage::NOTIFICATION;
    message.id = first.attribute("id").value();
    message.event = first.attribute("event").value();
    message.channel = static_cast<std::uint16_t>(first.attribute("channel").as_uint());
    message.explanation = first.attribute("explanation").value();
  }
  message.text = Serialise(document);
  return true;
}

}  // namespace norv::transport::client::impl
