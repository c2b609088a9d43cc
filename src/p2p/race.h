// The relay raced against the direct attempt. When the measured NAT classes say that
// the direct channel cannot get through, when the camera was relayed before under the
// same classes and registration, or when the first greeting has had no answer within
// RACE_GREETING_WAIT_MS, the window asks for the relay while its direct channel goes on.
// Whichever logs in first carries the window; the other is closed with CLOSE_OP (over
// the direct channel, or through the tunnel and then released), so the camera keeps one
// login per window and the viewer gets one play reply.
//
// While both run, the window's mediaSockInfo is the direct channel and its p2pdSockInfo
// the relay's entry of the moment (the relay request, then its tunnel channel); the
// relay's identity is in mediaVtlId and the direct one is kept here until the race ends.
// Main thread only.
#pragma once
#include <cstdint>

#include "core/tables.h"
#include "core/timeouts.h"

// The direct channel of window w has its port information (answer pkt, len bytes,
// unscrambled) and greeted the camera. Starts the race at once when the classes rule
// the direct path out or the relay is remembered for this camera, else arms the
// greeting timer.
void RacePortInfoAnswered(int w, const uint8_t* pkt, int len);
// Whether the classes say a direct channel cannot get through: one side maps a new port
// per destination (two port groups) and the other filters by the port (a cone).
bool ClassesRuleOutDirect(int8_t ours, uint8_t camera);

// True while window w runs both paths.
bool RaceRunning(int w);
// entry, a window's direct media channel, logged in (or, under fast connect, was
// confirmed): it carries the window and the relay, if it still runs, is closed.
void RaceDirectLoggedIn(const SockInfo* entry);
// entry, a window's relay channel (its p2pdSockInfo), logged in (or was confirmed): it
// carries the window and the direct channel, if it still runs, is closed.
void RaceRelayLoggedIn(const SockInfo* entry);
// entry, window w's direct channel, gave up (its greeting or a later step went
// unanswered). During a race it is freed and the relay goes on alone: true, and the
// caller does nothing more (no second attempt, no closing). Otherwise false.
bool RaceDirectGaveUp(SockInfo* entry);
// Window w's relay failed. During a race the relay's entries are freed and the direct
// channel goes on alone: true, and the caller neither replies nor closes the window.
bool RaceRelayFailed(int w);
// Window w's relay carries the play: the camera is remembered as needing the relay
// when the direct channel could not have carried it.
void RaceRelayPlayed(int w);
// Window w closes (or gets a new request): a race still running ends both paths, each
// closed with CLOSE_OP where the camera already knows it.
void RaceWindowClosing(int w);
// entry, a tunnel channel already detached from its window, has its CLOSE_OP on the way
// to the tunnel thread: it is kept, and its tunnel with it, until the tunnel thread
// confirms the close or RACE_CLOSE_WAIT_MS has passed, so that the close is written
// before the tunnel goes. False when no place is free (the caller frees it).
bool HoldClosingTunnel(SockInfo* entry);
// The tunnel thread confirmed the CLOSE_OP of entry. When entry is a held tunnel channel
// (a race's loser or a broken path's) it is freed (its tunnel released): true. Otherwise false.
bool RaceLoserClosed(SockInfo* entry);

// One pass of the race timers at now (NowMs): greetings left unanswered too long, losing
// channels whose close was never confirmed. Called with the retransmission check.
void RaceCheck(int64_t now);
// The earliest NowMs at which RaceCheck has work; INT64_MAX for none.
int64_t RaceNextDue();

// Forgets every race (the main loop's start, and tests).
void ResetRaces();
