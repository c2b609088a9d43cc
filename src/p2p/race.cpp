#include "p2p/race.h"

#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/channel_entries.h"
#include "p2p/control_msg.h"
#include "p2p/relay_hooks.h"
#include "p2p/relay_memory.h"
#include "rendezvous/port_info.h"
#include "rendezvous/port_prediction.h"

namespace {
constexpr uint8_t PORT_RETRY_WAITING = 255;  // the direct channel has not greeted yet
constexpr int CLOSING_SLOTS = 4;             // losing tunnel channels waiting for their close

struct Race {
  bool running;           // the relay and the direct channel are both under way
  bool hopeless;          // the direct channel could not have carried the play
  bool keyKnown;          // key holds the camera's classes and registration
  uint8_t directVtl[4];   // the direct channel's identity, mediaVtlId again once it wins
  uint64_t greetingDue;   // NowMs at which an unanswered greeting starts the race; 0 none
  RelayMemoryKey key;
};

// A losing tunnel channel, detached from its window, whose CLOSE_OP the tunnel thread
// has yet to confirm. Kept with its identity so that a slot never frees a reused entry.
struct Closing {
  SockInfo* entry;
  uint32_t tunnelID;
  uint8_t vtl[4];
  uint64_t deadline;
};

Race races[MAX_WINDOWS];        // main thread only
Closing closing[CLOSING_SLOTS];

bool ValidWindow(int w) { return w >= 0 && w < MAX_WINDOWS; }

bool IsDirect(const SockInfo* e) { return e && e->inUse && e->sockfd_type == SOCK_TYPE_P2P; }

bool SameClosing(const Closing& c) {
  return c.entry && c.entry->inUse && c.entry->tunnelID == c.tunnelID && memcmp(c.entry->vtl_id, c.vtl, 4) == 0;
}

// Holds a losing tunnel channel until its close is confirmed; false when no slot is free.
bool Park(SockInfo* e) {
  for (Closing& c : closing) {
    if (SameClosing(c)) continue;
    c = Closing{e, e->tunnelID, {}, DeadlineIn(RACE_CLOSE_WAIT_MS)};
    memcpy(c.vtl, e->vtl_id, 4);
    return true;
  }
  return false;
}

// The camera has heard of a tunnel channel once its port exchange went through the relay.
bool CameraKnowsTunnel(uint8_t state) {
  return state >= STATE_HT_PORT_INFO && state <= STATE_HT_FW_VIDEO && state != STATE_HT_CLOSE;
}

// The relay's entry of a window that lost (already detached from the window): CLOSE_OP
// through the tunnel where the camera knows the channel, which the tunnel thread confirms
// before the tunnel is released; else freed at once, which releases its tunnel.
void CloseRelayLoser(int w, SockInfo* relay) {
  if (!relay || !relay->inUse) return;
  if (IsTunnel(relay) && relay->state == STATE_HT_CLOSE && Park(relay)) return;
  if (IsTunnel(relay) && CameraKnowsTunnel(relay->state) &&
      ControlMsg2IPCOverMediaCH(relay, w, CLOSE_OP, STATE_HT_CLOSE, nullptr) == 0 && Park(relay))
    return;
  FreeSockInfo(relay);
}

// The direct channel of a window that lost: CLOSE_OP to the camera once it has greeted it
// (the camera may know the channel even if its own greeting never came back), which frees
// it; else, or when the send fails, it is freed.
void CloseDirectLoser(int w, SockInfo* direct) {
  if (!direct || !direct->inUse) return;
  if (IsDirect(direct) && direct->portRetryCnt != PORT_RETRY_WAITING && direct->sockfd != 0)
    ControlMsg2IPCOverMediaCH(direct, w, CLOSE_OP, STATE_CLOSE, nullptr);
  if (direct->inUse && windowInfo[w].mediaSockInfo == direct) FreeChannelEntry(direct);
}

// Asks for the relay beside the direct channel. False when no relay channel could start.
bool Start(int w, const char* why) {
  Race& r = races[w];
  WindowInfo& win = windowInfo[w];
  SockInfo* direct = win.mediaSockInfo;
  r.greetingDue = 0;
  if (!IsDirect(direct)) return false;
  char passwd[sizeof(direct->ipc_passwd)];
  memcpy(passwd, direct->ipc_passwd, sizeof(passwd));
  // Set before the open: the relay request leaves the direct channel in place.
  r.running = true;
  LogCat(LOG_CAT_RELAY, "\n window %d: HTTP TUNNEL RELAY raced against the direct channel (%s)\n", w, why);
  SockInfo* relay = RelayOpenMedia(w, win.cam_id, passwd);
  explicit_bzero(passwd, sizeof(passwd));
  if (relay) return true;
  r.running = false;
  memcpy(win.mediaVtlId, r.directVtl, 4);
  return false;
}

int WindowOfDirect(const SockInfo* e) {
  const int w = FindWindowNo(e, nullptr);
  return ValidWindow(w) && windowInfo[w].mediaSockInfo == e ? w : -1;
}
}  // namespace

bool ClassesRuleOutDirect(int8_t ours, uint8_t camera) {
  // A port-group NAT maps a new port towards the peer; a cone lets in only what comes
  // from the port it sent to. Neither side's greeting can then match the other's mapping.
  return (ours == NAT_TYPE_TWO_GROUPS && camera == NAT_TYPE_CONE) ||
         (camera == NAT_TYPE_TWO_GROUPS && ours == NAT_TYPE_CONE);
}

void RacePortInfoAnswered(int w, const uint8_t* pkt, int len) {
  PortInfo a;
  if (!ValidWindow(w) || !pkt || !ReadPortInfo(pkt, len, &a)) return;
  WindowInfo& win = windowInfo[w];
  SockInfo* direct = win.mediaSockInfo;
  // Channel 1's direct channel that has just greeted the camera, and no other.
  if (!IsDirect(direct) || direct->ch_type != CH_MEDIA || direct->state != STATE_HELLO ||
      direct->portRetryCnt == PORT_RETRY_WAITING || memcmp(direct->vtl_id, a.vtlId, 4) != 0)
    return;
  Race& r = races[w];
  if (r.running) return;
  r = Race{};
  memcpy(r.directVtl, direct->vtl_id, 4);
  const uint8_t camNat = a.natOrder != 0 ? a.natOrder : win.camLocation.nat_type;
  memcpy(r.key.cam_id, win.cam_id, 3);
  r.key.ourNat = g_nat_type;
  r.key.camNat = camNat;
  r.key.p2pdIp = win.camLocation.p2pdIp;
  r.key.p2pdPort = win.camLocation.p2pdPort;
  r.key.camWanIp = a.wanIp;
  r.key.camWanPort = a.wanPort;
  r.keyKnown = true;
  // Behind our own public address the camera is greeted on its LAN: no NAT between us.
  const bool sameLan = r.key.camWanIp == myWanIP;
  if (!sameLan && ClassesRuleOutDirect(g_nat_type, camNat)) {
    r.hopeless = true;
    Start(w, "the NAT classes rule the direct channel out");
    return;
  }
  if (!sameLan && RelayRemembered(r.key)) {
    r.hopeless = true;
    Start(w, "this camera was relayed before");
    return;
  }
  r.greetingDue = DeadlineIn(RACE_GREETING_WAIT_MS);
}

bool RaceRunning(int w) { return ValidWindow(w) && races[w].running; }

void RaceDirectLoggedIn(const SockInfo* entry) {
  const int w = WindowOfDirect(entry);
  if (w < 0) return;
  Race& r = races[w];
  r.greetingDue = 0;
  // The camera can be reached directly after all.
  if (r.keyKnown) ForgetRelayed(r.key.cam_id);
  if (!r.running) return;
  r.running = false;
  WindowInfo& win = windowInfo[w];
  SockInfo* relay = win.p2pdSockInfo;
  win.p2pdSockInfo = nullptr;
  memcpy(win.mediaVtlId, r.directVtl, 4);
  LogCat(LOG_CAT_RELAY, "\n window %d: the direct channel logged in first, the relay is closed\n", w);
  CloseRelayLoser(w, relay);
}

void RaceRelayLoggedIn(const SockInfo* entry) {
  const int w = FindWindowNo(entry, nullptr);
  if (!ValidWindow(w) || windowInfo[w].p2pdSockInfo != entry) return;
  Race& r = races[w];
  r.greetingDue = 0;
  if (!r.running) return;
  r.running = false;
  SockInfo* direct = windowInfo[w].mediaSockInfo;
  // The camera never greeted back in all that time: the direct channel would not have
  // come through. A direct channel already past its greeting only lost the race (it
  // could have played; the relay just brought the first picture sooner).
  if (IsDirect(direct) && direct->state == STATE_HELLO) r.hopeless = true;
  LogCat(LOG_CAT_RELAY, "\n window %d: the relay logged in first, the direct channel is closed\n", w);
  CloseDirectLoser(w, direct);
}

bool RaceDirectGaveUp(SockInfo* entry) {
  const int w = WindowOfDirect(entry);
  if (w < 0 || !races[w].running) return false;
  Race& r = races[w];
  r.running = false;
  r.hopeless = true;
  LogCat(LOG_CAT_RELAY, "\n window %d: the direct channel gave up, the relay goes on alone\n", w);
  FreeChannelEntry(entry);
  return true;
}

bool RaceRelayFailed(int w) {
  if (!RaceRunning(w)) return false;
  Race& r = races[w];
  r.running = false;
  WindowInfo& win = windowInfo[w];
  if (!IsDirect(win.mediaSockInfo)) return false;
  LogCat(LOG_CAT_RELAY, "\n window %d: the relay failed, the direct channel goes on alone\n", w);
  SockInfo* relay = win.p2pdSockInfo;
  win.p2pdSockInfo = nullptr;
  memcpy(win.mediaVtlId, r.directVtl, 4);
  if (relay && relay->inUse) FreeSockInfo(relay);
  return true;
}

void RaceRelayPlayed(int w) {
  if (!ValidWindow(w)) return;
  Race& r = races[w];
  if (r.hopeless && r.keyKnown) RememberRelayed(r.key);
  r = Race{};
}

void RaceWindowClosing(int w) {
  if (!ValidWindow(w)) return;
  Race& r = races[w];
  if (r.running) {
    r.running = false;
    WindowInfo& win = windowInfo[w];
    SockInfo* relay = win.p2pdSockInfo;
    win.p2pdSockInfo = nullptr;
    CloseRelayLoser(w, relay);
    CloseDirectLoser(w, win.mediaSockInfo);
  }
  r = Race{};
}

bool RaceLoserClosed(SockInfo* entry) {
  for (Closing& c : closing) {
    if (!entry || c.entry != entry || !SameClosing(c)) continue;
    c = Closing{};
    FreeSockInfo(entry);
    return true;
  }
  return false;
}

bool HoldClosingTunnel(SockInfo* entry) { return entry && entry->inUse && IsTunnel(entry) && Park(entry); }

void RaceCheck(int64_t now) {
  const uint64_t t = static_cast<uint64_t>(now);
  for (int w = 0; w < MAX_WINDOWS; w++) {
    Race& r = races[w];
    if (r.greetingDue == 0 || t < r.greetingDue) continue;
    r.greetingDue = 0;
    const SockInfo* direct = windowInfo[w].mediaSockInfo;
    // Answered meanwhile (the camera's greeting moved it on), or gone.
    if (r.running || !IsDirect(direct) || direct->state != STATE_HELLO) continue;
    Start(w, "no answer to the greeting");
  }
  for (Closing& c : closing) {
    if (!c.entry) continue;
    if (!SameClosing(c)) {
      c = Closing{};
      continue;
    }
    if (t < c.deadline) continue;
    SockInfo* e = c.entry;
    c = Closing{};
    LogCat(LOG_CAT_RELAY, "\n the close of a relay channel no window holds was not confirmed: released\n");
    FreeSockInfo(e);
  }
}

int64_t RaceNextDue() {
  int64_t next = INT64_MAX;
  for (const Race& r : races)
    if (r.greetingDue != 0 && static_cast<int64_t>(r.greetingDue) < next) next = static_cast<int64_t>(r.greetingDue);
  for (const Closing& c : closing)
    if (c.entry && static_cast<int64_t>(c.deadline) < next) next = static_cast<int64_t>(c.deadline);
  return next;
}

void ResetRaces() {
  for (Race& r : races) r = Race{};
  for (Closing& c : closing) c = Closing{};
}
