/*
 * Builds a message's key from its response flag, type and id, and orders and compares keys by
 * those same three fields.
 */
#include "controller/MessageSignature.h"

#include <tuple>

#include "controller/ActionRequest.h"

MessageSignature::MessageSignature(int isResponse, std::string type, std::string id)
    : m_isResponse(isResponse), m_type(std::move(type)), m_id(std::move(id)) {}

MessageSignature::MessageSignature(const ActionRequest& request)
    : MessageSignature(request.m_isResponse, request.m_type, request.m_id) {}

std::string MessageSignature::ToString() const {
  return std::string(m_isResponse ? "res" : "req") + "/" + m_type + "/" + m_id;
}

bool MessageSignature::operator<(const MessageSignature& other) const {
  // The tuples hold references, so no strings are copied; a field added here belongs in operator==
  // too, or the two would disagree.
  return std::tie(m_isResponse, m_type, m_id) < std::tie(other.m_isResponse, other.m_type, other.m_id);
}

bool MessageSignature::operator==(const MessageSignature& other) const {
  return m_isResponse == other.m_isResponse && m_type == other.m_type && m_id == other.m_id;
}
