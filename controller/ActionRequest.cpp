/*
 * Fills a request or response from the tags of one message body, with the presence of res deciding
 * which it is.
 */
#include "controller/ActionRequest.h"

#include "controller/TagReader.h"

ActionRequest::ActionRequest(const std::string& body) {
  if (TryGetTagContent(body, "res", m_response)) {
    m_isResponse = 1;
  } else {
    GetTagContent(body, "req", m_request, true);
    m_isResponse = 0;
  }
  GetTagContent(body, "type", m_type, true);
  TryGetTagContent(body, "action1", m_action1);
  TryGetTagContent(body, "action2", m_action2);
  TryGetTagContent(body, "action3", m_action3);
  TryGetTagContent(body, "display", m_display);
  GetTagContent(body, "id", m_id, true);
  TryGetTagContent(body, "param", m_param);
  TryGetTagContent(body, "timer", m_timer);
  // XmlUnescape works in place, so it gets a copy and m_display keeps the received form.
  m_displayText = m_display;
  XmlUnescape(m_displayText);
}
