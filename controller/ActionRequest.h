#pragma once
// One parsed web UI message: the body of a <norv> element. Built by the
// controller on the I/O thread; one owner at a time (the dispatcher, or the
// GUI once a dialog holds it). Readers that get a const pointer must not keep
// it after the call. Not synchronised.

#include <string>
#include <vector>

class ActionRequest {
 public:
  // Throws app_exception "missing tag: " + the first missing of req (or res),
  // type, id. A body holding both req and res is a response.
  explicit ActionRequest(const std::string& body);

  bool IsRequest() const { return m_type == "REQUEST"; }
  bool IsInfo() const { return m_type == "INFO"; }
  bool IsSettings() const { return m_type == "PL_SETTINGS"; }
  bool IsUpgrade() const { return m_type == "UPGRADE"; }

  std::string m_request;   // inside req; empty for a response
  std::string m_response;  // inside res; empty for a request
  std::string m_type;
  std::string m_action1;
  std::string m_action2;
  std::string m_action3;
  std::string m_id;
  std::string m_param;        // as received, still escaped
  std::string m_displayText;  // display, unescaped: what dialogs show
  std::string m_display;      // display as received
  std::string m_timer;
  std::string m_responseAction;  // set by whoever answers the request
  int m_isResponse = 0;          // 1 when the body held res
  int m_connectionId = -1;       // the connection it came on; -1 when none
  // The connections of the requests with its id that it took the place of
  // on screen (a page asking again, or another page asking the same): they
  // wait for its answer too.
  std::vector<int> m_replacedConnectionIds;
  bool m_cleared = false;        // the UI withdrew the dialog request
};
