#pragma once
// The hub addresses of one sharing session, parsed from the web UI's START
// command, and whether the hub is reached over TLS. Plain value; the
// controller parses a fresh one on the thread that handles START.

#include <string>

struct HubParameters {
  std::string hubhost;
  std::string hubport;
  std::string ssl_hubhost;
  std::string ssl_hubport;
  std::string bosh_hubhost;
  std::string bosh_hubport;
  std::string appid;
  std::string hostid;
  // Set by Parse when ssl_hubport is not empty.
  bool has_ssl_port = false;
  // From the ini file's "Security" section; Parse leaves it alone.
  bool use_ssl = true;
  // The sharer's role text from the START command.
  std::string sharer;

  // Fills the eight addresses, has_ssl_port and sharer from a START param of
  // the form "name=value&name=value...". A name counts only when it equals
  // the key exactly; the first such field wins. Optional keys that are
  // missing give empty texts. A missing required key (hubhost, hubport,
  // appid, hostid) throws its name as a std::string, which the START handler
  // reports as a missing parameter; fields parsed before it keep their values.
  void Parse(const std::string& param);
};
