// What a settings request takes from the service around it in a test: the data
// connection up, a local address, and one rendezvous server (TestIp(1)) whose location
// waits are short. Made after the fixture's SetUp, gone before its TearDown.
#pragma once
#include "core/globals.h"
#include "core/netif.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/seams.h"
#include "bytes.h"
#include "fake_rendezvous.h"

namespace support {

class SettingsRequestEnv {
 public:
  SettingsRequestEnv() : savedConnectionUp_(connectionUp) {
    connectionUp = 1;
    myLocalIP = Ip("198.18.0.1");
    SetRendezvousWaitDivisorForTest(4);
    p2pd_ip[0] = TestIp(1);
    p2pd_ip_count = 1;
  }
  ~SettingsRequestEnv() {
    p2pd_ip[0] = 0;
    p2pd_ip_count = 0;
    SetRendezvousWaitDivisorForTest(1);
    connectionUp = savedConnectionUp_;
  }
  SettingsRequestEnv(const SettingsRequestEnv&) = delete;
  SettingsRequestEnv& operator=(const SettingsRequestEnv&) = delete;

 private:
  int savedConnectionUp_;
};

}  // namespace support
