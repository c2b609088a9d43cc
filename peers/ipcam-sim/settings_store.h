// The camera's 3GPP settings: kept in a small file of name=value lines, read at start,
// replaced atomically (a new file, then rename) on every write; read and written by the
// service's settings requests, forwarded by the rendezvous server.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "context.h"

// Loads the --settings file when there is one (a missing file keeps the defaults).
// false, with the reason on standard error, when the file exists but cannot be read
// (the camera then ends with status 2).
bool SettingsLoad(CamContext& cam);
// SET_3GPP_SETTINGS_OP or GET_3GPP_SETTINGS_OP (82 bytes, clear) from the server at `from`.
void OnSettingsRequest(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len);
