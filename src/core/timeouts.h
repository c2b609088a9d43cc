// Every time-out, period and retry count of the service, in one place: what waits, for
// how long (or how often it is tried) and why that value. Two waits that differ keep
// two names even where their values agree. A retransmitted request is sent once and
// resent while its count of tries lasts, each time after its interval.
#pragma once
#include <cstdint>

// --- P2P requests and channels -------------------------------------------------------

// A P2P request built for an entry: tries, and the wait between them.
constexpr int8_t REQ_RETRIES = 3;
constexpr int64_t REQ_RETRY_MS = 1000;
// The retransmission check: how long an entry's request waits before it is sent again,
// and the longer wait of a request that carries RTSP text (the camera answers it after
// asking its own RTSP server).
constexpr int RESEND_INTERVAL_MS = 1000;
constexpr int RTSP_RESEND_INTERVAL_MS = 3000;
// Time-outs after which an entry whose window is gone is freed.
constexpr int ORPHAN_TIMEOUTS_FREED = 4;
// Keep-alives sent after an unanswered control request on the media channel.
constexpr int8_t MEDIA_CONTROL_FALLBACK_TRIES = 3;
// A channel's keep-alive: the next one after an answer, and the unanswered ones before
// the channel is given up (also the tries of USE_OP).
constexpr int64_t KEEP_ALIVE_INTERVAL_MS = 10000;
constexpr int8_t KEEP_ALIVE_TRIES = 5;
// Tries of a request on a channel.
constexpr int8_t REQUEST_TRIES = 3;
// A port-information request: tries, and the wait before it is sent again.
constexpr int8_t PORT_INFO_RETRIES = 3;
constexpr int64_t PORT_INFO_RETRY_MS = 1000;
// After a port-information answer: the wait before the resent request and the greetings
// go again.
constexpr int64_t PORT_INFO_RESEND_MS = 1000;
// The media channel's greeting is resent once.
constexpr int8_t MEDIA_HELLO_RETRIES = 1;
// Greetings to a host of the slow-greeting NAT type wait this long, so that the camera
// has had time to open its side.
constexpr uint32_t SLOW_HELLO_WAIT_MS = 200;
// A direct path is checked this often while it is being tried.
constexpr int64_t PATH_CHECK_INTERVAL_MS = 1000;
// How long the first greeting may stay unanswered before the relay is raced against it.
// The camera's greeting comes back within a round trip on any path that can be punched
// (tens of milliseconds in practice, a few hundred on a slow mobile link); a second
// without one means it most likely never comes, and asking the relay then still leaves
// room for a play reply within 2 s.
constexpr int64_t RACE_GREETING_WAIT_MS = 1000;
// A losing tunnel channel waits this long for the tunnel thread's confirmation of its
// CLOSE_OP before it is freed (and its tunnel released) without one.
constexpr int64_t RACE_CLOSE_WAIT_MS = 3000;
// A still picture from libx264 (the camera's encoder, 25 frames a second) still sends a
// datagram at least every 41 ms, measured with a static scene; 3 s of nothing is no
// quiet scene but a path that stopped carrying, and leaves room for cameras down to a
// frame every 2 s.
constexpr int64_t MEDIA_SILENCE_LIMIT_MS = 3000;
// How long a broken path may take to stream again, counted from the first break, and
// how many re-opens it may take within that time (a path that breaks again before it
// has streamed that long since it came back is the same break, one more re-open).
// 15 s covers the port exchange's second attempt and the relay request behind it.
constexpr int64_t PATH_RECOVERY_LIMIT_MS = 15000;
constexpr int PATH_RECOVERY_ATTEMPTS = 4;

// --- Rendezvous servers and STUN -----------------------------------------------------

// The viewer-authentication request: tries, and the wait between them.
constexpr int8_t AUTH_RETRIES = 3;
constexpr int64_t AUTH_RETRY_MS = 1000;
// The location query ends after this long without an answer from a server asked; each
// answer restarts the wait.
constexpr uint32_t LOCATE_SILENCE_MS = 2000;
// A location pass ends at the latest after this long, so that a server that keeps
// answering cannot hold the main loop for ever.
constexpr uint32_t LOCATE_PASS_MAX_MS = 10000;
// The reachability check waits this long for the servers' answers.
constexpr uint32_t REACHABILITY_WAIT_MS = 2000;
// The public-address query: the wait for each answer, the sends to each server, and the
// waits allowed on its own socket and on a caller's socket (there the wait rule has no
// limit while stray datagrams keep arriving; the bound keeps the main loop from being
// held for ever).
constexpr uint32_t WAN_INFO_WAIT_MS = 1000;
constexpr int WAN_INFO_SENDS_PER_SERVER = 2;
constexpr int OWN_SOCKET_MAX_WAITS = 3;
constexpr int CALLER_SOCKET_MAX_WAITS = 16;
// The NAT test collects the STUN answers of each request for this long.
constexpr uint32_t STUN_COLLECT_WAIT_MS = 1000;
// The STUN server search.
constexpr uint32_t STUN_LIST_WAIT_MS = 1000;       // the wait for each reply
constexpr uint32_t STUN_LIST_NO_SERVER_MS = 5000;  // pause while a server slot is empty
constexpr uint32_t STUN_LIST_RETRY_MS = 1000;      // after a failed send, and before the next target
constexpr uint32_t STUN_LIST_ROUND_MS = 10000;     // after the last target of a round
constexpr uint32_t STUN_LIST_REFRESH_MS = 600000;  // after a reply: 10 minutes
constexpr int STUN_LIST_TRIES = 3;                 // unanswered requests before the next target

// --- RTSP proxy ------------------------------------------------------------------------

constexpr int RTSP_REQ_RETRIES = 5;       // retransmissions of a player request
constexpr int RTSP_REQ_RESEND_MS = 3000;  // between them

// --- HTTP tunnel and relay -----------------------------------------------------------

// A connect to a relay or proxy that does not answer gives up after this long.
constexpr int TUNNEL_CONNECT_TIMEOUT_MS = 10000;
// A tunnel released while its next POST still connects lingers in the tunnel thread's
// wait this long at most from its release for that connect, so that the frames held for
// it and the close request reach the relay (a proxy may keep its own connection to the
// relay open, which then never learns of the end); a connect on the way to a proxy or
// relay takes a round trip, far less than this. Other tunnels never wait for it.
constexpr int64_t TUNNEL_CLOSE_JOIN_WAIT_MS = 100;
// An HTTP response head must be complete within the deadline; each wait for
// readability is at most the wait.
constexpr int HTTP_RESPONSE_DEADLINE_MS = 1500;
constexpr int HTTP_RESPONSE_WAIT_MS = 1000;
// A tunnel channel's create request is resent after this long.
constexpr int64_t TUNNEL_CREATE_RETRY_MS = 3000;
// The port-information request through a tunnel: the wait between tries, and the tries.
constexpr int64_t TUNNEL_PORT_INFO_RETRY_MS = 1000;
constexpr int8_t TUNNEL_PORT_INFO_TRIES = 3;
// A request through a tunnel first waits this long for its answer; its tries.
constexpr int64_t TUNNEL_REQUEST_RESEND_MS = 3000;
constexpr int8_t TUNNEL_REQUEST_TRIES = 3;
// A tunnel channel's keep-alive: its period, and the unanswered ones before it is given up.
constexpr int64_t TUNNEL_KEEP_ALIVE_MS = 10000;
constexpr int8_t TUNNEL_KEEP_ALIVE_TRIES = 5;
// The tunnel's retransmission check resends a request or keep-alive after this long.
constexpr int64_t TUNNEL_RESEND_MS = 1000;
// The relay set-up: the wait between the tries of each step, the tries of a connect
// and of the relay request.
constexpr int64_t RELAY_STEP_RETRY_MS = 1000;
constexpr int8_t RELAY_CONNECT_TRIES = 3;
constexpr int8_t RELAY_REQ_TRIES = 5;
// A 3GPP settings request: the wait between tries, and the tries.
constexpr int64_t SETTINGS_RESEND_MS = 1000;
constexpr int8_t SETTINGS_TRIES = 3;
// The tunnel thread's wait: with tunnels listed (released ones go within this), with
// none listed or opening (only its own socket wakes it), and how often a join the set
// has no room to watch is looked at.
constexpr long TUNNEL_THREAD_WAIT_US = 200000;
constexpr long TUNNEL_THREAD_IDLE_WAIT_US = 2000000;
constexpr long TUNNEL_JOIN_PROBE_US = 20000;

// --- Main loop ---------------------------------------------------------------------------

// The longest wait of a main loop turn.
constexpr long MAIN_LOOP_MAX_WAIT_US = 1000000;
// The pace of work that is still due after a pass (it acts on every pass), as the loop
// kept when it woke five times a second.
constexpr long MAIN_LOOP_DUE_WAIT_US = 200000;
// A turn longer than this is a stall: longer than any turn's own work, far shorter than
// a suspend worth noticing.
constexpr int64_t LOOP_STALL_MS = 2000;
// A request that finds no usable local address is answered after this pause.
constexpr uint32_t NO_ADDRESS_WAIT_MS = 3000;
