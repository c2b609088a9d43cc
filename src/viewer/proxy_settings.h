// The HTTP proxy a play request names for the relay: variables 26 (host), 27 (port,
// decimal text), 28 (user name) and 29 (password) become the window's proxyHost,
// proxyPort and proxyAuth ("user:password"). A proxy is set when host and port are
// there and sound; its credentials only when user and password both are.
#pragma once
#include "core/tables.h"
#include "viewer/frame.h"

// Fills (or clears) win's proxy from req. Logs that credentials are set, never them.
void TakeProxySettings(WindowInfo& win, const ViewerRequest* req);
