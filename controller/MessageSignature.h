#pragma once
// Names a kind of web UI message: request or response, type and id. The key
// of the controller's one-time callbacks. A plain value.

#include <string>

class ActionRequest;

class MessageSignature {
 public:
  MessageSignature(int isResponse, std::string type, std::string id);
  explicit MessageSignature(const ActionRequest& request);

  // "res/TYPE/ID" or "req/TYPE/ID", for log lines.
  std::string ToString() const;

  int isResponse() const { return m_isResponse; }
  const std::string& type() const { return m_type; }
  const std::string& id() const { return m_id; }

  // By the flag, then the type, then the id (bytewise).
  bool operator<(const MessageSignature& other) const;
  bool operator==(const MessageSignature& other) const;

 private:
  int m_isResponse;
  std::string m_type;
  std::string m_id;
};
