// When each window's media last arrived: noted by whichever thread receives it (the main
// loop, or the tunnel thread that sends a relayed player's media itself), read by the
// main loop's liveness check (p2p/media_liveness.h).
#pragma once
#include <cstdint>

// Any thread: media of window arrived now. A window outside 0..MAX_WINDOWS-1 is ignored.
void NoteMediaArrived(int window);
// The NowMs of the last media of window, 0 when none came since its play.
int64_t MediaArrivedMs(int window);
// Forgets the window's media: until media comes again, silence says nothing.
void ForgetMediaArrival(int window);

// The main loop did not run for a while (a suspend): silence it could not hear is not
// the path's, so every window that had media counts its silence from now.
void MediaLivenessRestart(int64_t now);
