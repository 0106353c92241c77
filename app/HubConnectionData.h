#pragma once
// Six texts the screen-sharing host derives from the hub parameters (BOSH
// address, hub address, hub host, hub port, proxy user, proxy password).
// Plain value; whoever holds a copy guards it.

#include <array>
#include <string>

struct HubConnectionData {
  std::array<std::string, 6> data;
};
