// Start-up of the service and its main loop.
#pragma once
#include <cstdint>

#include "p2p/dialogue.h"

struct SockInfo;

// 1 when sockets of version 2.2 are available, -1 when start-up fails, -2 for another version.
int StartWinsock();

// The main thread: starts the loop and never returns, except -2 when it cannot start.
int StartP2Pc();

// Tells the host's start-up hook (PomrexOnStarted) the ports the main loop bound.
void ReportStarted(uint16_t askedViewerLinkPort);

// The pieces of the main loop, for tests.
int MainLoopStart();       // steps before the first turn; 0, or -2
void MainLoopTurn();       // one turn: retransmissions, select, handlers
void HandleReadableEntry(int index);
// Acts on a datagram that arrived on entry index (after the read).
// buf is a receive buffer of MAIN_LOOP_RX_BUF bytes holding the len received; every
// reader takes only those len bytes, through its record's read function.
void DispatchDatagram(int index, uint8_t* buf, int len, const struct sockaddr_in* from);
// The main loop's rows, run in front of DirectDialogue() for an entry that is no tunnel
// channel: the states whose handlers go on into the steps below or lie above p2p.
DialogueTable MainLoopDialogue();

// The loop's steps that link one channel to the next, run on the results of the camera
// dialogue for entry e (a channel entry of a window).
// ProcessPortInfo_Resp gave rv (window: the number it reported, or -1).
void PortInfoStep(SockInfo* e, int rv, int8_t window);
// Channel 1 logged in and needs its control channel (result 49 in STATE_DIGEST).
void ControlChannelStep(SockInfo* e);
// The camera confirmed play, or its media arrived (STATE_PLAY): pkt is that datagram.
void PlayStep(SockInfo* e, const uint8_t* pkt, int len);
// Neither a confirmation nor a login refusal arrived in STATE_PLAY.
void PlayFailureStep(SockInfo* e, const uint8_t* pkt, int len);
// The camera carried out the stop (STATE_STOP): close the channel and the window.
void StopStep(SockInfo* e);

constexpr int MAIN_LOOP_RX_BUF = 2048;
constexpr int VIEWER_BIND_MAX_FAILURES = 20;  // the 21st failed bind ends the process
