// Start-up of the service and its main loop.
#pragma once
#include <cstdint>

// 1 when sockets of version 2.2 are available, -1 when start-up fails, -2 for another version.
int StartWinsock();

// The main thread: starts the loop and never returns, except -2 when it cannot start.
int StartP2Pc();

// The pieces of the main loop, for tests.
int MainLoopStart();       // steps before the first turn; 0, or -2
void MainLoopTurn();       // one turn: retransmissions, select, handlers
void HandleReadableEntry(int index);
// Acts on a datagram that arrived on entry index (after the read).
void DispatchDatagram(int index, uint8_t* buf, int len, const struct sockaddr_in* from);

constexpr long MAIN_LOOP_SELECT_US = 200000;
constexpr int MAIN_LOOP_RX_BUF = 2048;
constexpr int VIEWER_BIND_MAX_FAILURES = 20;  // the 21st failed bind ends the process
