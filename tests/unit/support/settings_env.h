// What a settings request takes from the service around it in a test: the data
// connection up, a local address, and one rendezvous server (TestIp(1)) whose location
// waits are short. Made after the fixture's SetUp, gone before its TearDown.
#pragma once
#include "bytes.h"
#include "core/globals.h"
#include "core/netif.h"
#include "fake_rendezvous.h"
#include "query_turns.h"
#include "rendezvous/p2pd_state.h"
#include "rendezvous/query_table.h"
#include "rendezvous/seams.h"
#include "settings/settings_3gpp.h"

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

// The settings request as the service sends it: the location passes (a second one when
// no server answered the first) in main-loop turns, then the request with what they
// found. SETTINGS_* result.
inline int SettingsRequestAfterLocating(const SettingsRequestParams& p) {
  static QueryResult located;
  located = QueryResult{};
  const QueryTicket t =
      StartLocateQuery(p.camId, 1, 0, true, [](uintptr_t, const QueryResult& r) { located = r; }, 0, &located);
  if (t != 0) RunQueryTurns();
  return IPC3GPPSettingsRequestLocated(sockInfo, p, static_cast<int8_t>(located.rv), located.location);
}

}  // namespace support
