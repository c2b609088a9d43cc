#include "p2p/dialogue.h"

const DialogueRow* FindDialogueRow(DialogueTable table, uint8_t state) {
  for (const DialogueRow& row : table)
    if (row.state == state) return &row;
  return nullptr;
}

int RunDialogueRow(const DialogueRow& row, const DialogueInput& in) {
  int rv = row.handler(in, row.awaited);
  if (rv == DIALOGUE_UNEXPECTED_OP && row.fallback != 0) rv = row.handler(in, row.fallback);
  return rv;
}

int RunDialogue(std::initializer_list<DialogueTable> tables, uint8_t state, const DialogueInput& in) {
  for (DialogueTable t : tables)
    if (const DialogueRow* row = FindDialogueRow(t, state)) return RunDialogueRow(*row, in);
  return DIALOGUE_NO_ROW;
}
