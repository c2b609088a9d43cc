// What a channel entry awaits in each state, as tables: one row per state names the op
// the state awaits, the op tried when the packet carried another one, and the handler
// that checks and acts on the packet. One function runs the tables for an entry.
//
// The camera dialogue of each channel kind (the direct channel over UDP, the relayed
// one through the tunnel thread) is a table of this layer; the states whose handlers
// lie above it (the port information, streaming, the settings answers, the relay set-up)
// are rows of the same type in a table of the layer that sees their handlers, run in
// front of the dialogue's.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <span>

// One datagram for table entry index: len bytes at buf (a receive buffer the handlers
// may build the next request in), from its sender (checked already).
struct DialogueInput {
  int index;
  uint8_t* buf;
  int len;
  const sockaddr_in* from;
};

// Handles in for the op the state awaits (0 for a row that awaits no particular op).
// DIALOGUE_UNEXPECTED_OP when the packet carried another op; else the handler's own
// result.
using DialogueHandler = int (*)(const DialogueInput& in, uint8_t op);

struct DialogueRow {
  uint8_t state;            // the STATE_* value of core/states.h
  uint8_t awaited;          // the op the state awaits, 0 for any datagram
  uint8_t fallback;         // the op tried when the packet carried another, 0 for none
  DialogueHandler handler;
};

using DialogueTable = std::span<const DialogueRow>;

// The result of a handler that was given a packet with another op than the one it
// awaits (P2P_MSG_UNEXPECTED_OP and TUNNEL_PKT_UNEXPECTED_OP share it).
constexpr int DIALOGUE_UNEXPECTED_OP = -82;
// RunDialogue's result when no table has a row for the entry's state.
constexpr int DIALOGUE_NO_ROW = -90;

// The row for state in table, or nullptr.
const DialogueRow* FindDialogueRow(DialogueTable table, uint8_t state);
// The handler with the row's awaited op, then with its fallback when the packet carried
// another op. The handler's result.
int RunDialogueRow(const DialogueRow& row, const DialogueInput& in);
// The first row for state in the tables, in their order, run; DIALOGUE_NO_ROW when none
// has one.
int RunDialogue(std::initializer_list<DialogueTable> tables, uint8_t state, const DialogueInput& in);

// The camera dialogue of a direct channel (greeting, claim, login, control channel,
// keep-alive, close), without the states the main loop adds rows for (the login's and
// the play's answers, the stop's confirmation: they go on into its steps).
DialogueTable DirectDialogue();
// The handler of a direct channel's rows: ProcessP2PMsg on the entry with op awaited.
int DirectAnswer(const DialogueInput& in, uint8_t op);
