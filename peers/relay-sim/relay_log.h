// One line per event on standard output, flushed, so a test can grep while the relay runs.
#pragma once

extern bool g_relayQuiet;  // --quiet: only the ready and stopped lines and closes that lost data

void RelayEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Printed even with --quiet.
void RelayNote(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "relay-sim: ..." on standard error.
void RelayError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
