// The end of a player's connection.
#pragma once

// The player closed its connection. After a SETUP it has played: the proxy context is
// reset, the camera of window 0 is told to stop and close (as the viewer's stop request
// tells it), the viewer is told that window 0 is closed, and the window closes (a
// relayed one when the tunnel thread confirms the close). Before any SETUP (a player's
// probe, or a refused player) only the connection ends; window 0 stays for the next.
void RtspPlayerClosed();
// Closes the player's connection only (the proxy refused it); the rest of the context
// stays until the next player or window 0's end.
void CloseRtspConnection();
