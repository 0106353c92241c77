#pragma once
// The main settings record that start-up fills from the ini file on the main
// thread and hands to the controller. Read-only once the controller exists,
// except hub_parameters, which the START handling rewrites.

#include <string>

#include "app/HubConnectionData.h"
#include "app/HubParameters.h"
#include "app/VncServerSettings.h"

struct MainSettings {
  // I/O strategies of the connection framework.
  enum IoStrategy { IO_PROACTOR = 0, IO_REACTOR = 1 };

  MainSettings();

  VncServerSettings vnc_server;
  // Not read from the ini file; the controller copies it.
  std::string version;
  bool appshare = false;
  bool skip_update = false;
  HubParameters hub_parameters;
  HubConnectionData hub_connection_data;
  int io_strategy = IO_PROACTOR;
  // Seconds.
  int remote_exclusion_period = 2;
};
