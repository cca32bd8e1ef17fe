#pragma once
#include "test_server.h"

namespace pelk::testserver {

// The ICE server list handed to every call.
struct CallsArea {
  Json iceServers = Json::array();
  bool failing = false;  // the list answers 500
};

CallsArea& calls(TestServer& server);
void registerCallRoutes(TestServer& server);

}  // namespace pelk::testserver
