// Window 0 (of Window, P2pWindowTest or TunnelWindowTest) whose broken path re-opens: a
// fake clock, no NAT and the camera's location known, so that the re-open goes straight
// to the port exchange with the camera's rendezvous server (p2pd, on loopback). What the
// recovery keeps of the window is forgotten after each test.
#pragma once
#include <cstdint>

#include "core/globals.h"
#include "core/tables.h"
#include "fake_clock.h"
#include "loopback_peer.h"
#include "p2p/media_liveness.h"
#include "p2p/path_recovery.h"
#include "rendezvous/port_prediction.h"

namespace support {

template <class Window>
class RecoveryWindowTest : public Window {
 protected:
  Peer p2pd;  // the rendezvous server that holds the camera

  void SetUp() override {
    UseFakeClock();
    Window::SetUp();
    myLocalIP = myWanIP = Ip("127.0.0.1");
    g_nat_type = NAT_TYPE_NONE;
    windowInfo[0].camLocation.p2pdIp = p2pd.addr().sin_addr.s_addr;
    windowInfo[0].camLocation.p2pdPort = p2pd.addr().sin_port;
    ForgetMediaArrival(0);
  }
  void TearDown() override {
    int64_t ignored = INT64_MAX;
    CloseWindowInfo(0);
    PathRecoveryCheck(fakeNowMs, &ignored);  // forgets the record
    ForgetMediaArrival(0);
    WindowClosed();
    Window::TearDown();
    UseRealClock();
  }
  // After the window closed, before the tables are cleared: what the test keeps beside them.
  virtual void WindowClosed() {}
};

}  // namespace support
