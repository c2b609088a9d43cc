// Players that take RTP inside their RTSP connection (`Transport: RTP/AVP/TCP;unicast;
// interleaved=A-B`). The camera's side is set up as for any player: the SETUP going to
// the camera asks for RTP over UDP (client_port), the proxy binds its track pair for the
// answer as usual, and the camera's RTP/RTCP comes in the channel's relay packets. The
// player is answered with the interleaved transport it asked for, and gets the track's
// RTP on channel A and RTCP on channel B as '$' frames on its connection; what it sends
// on those channels goes to the camera as the track's RTP and RTCP.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <string_view>

// Where a camera is told to send a track asked for inside the connection: nominal
// ports (the camera's RTP travels in the channel's relay packets, nothing is sent to
// them), PORT_BASE + A and PORT_BASE + B.
constexpr int INTERLEAVED_CLIENT_PORT_BASE = 30000;
constexpr int INTERLEAVED_CHANNEL_MAX = 255;

// Results of the SETUP rewrites.
enum : int {
  INTERLEAVED_NOT_ASKED = 0,    // not a transport inside the connection: leave it
  INTERLEAVED_NO_ROOM = -1,     // the rewritten text would not fit in out
  INTERLEAVED_BAD_CHANNEL = -2, // interleaved= without a usable channel pair
};

// The player's SETUP head text: when its Transport asks only for RTP/AVP/TCP with
// interleaved=A-B (no client_port anywhere), writes to out the same text with the
// Transport's value replaced by "RTP/AVP;unicast;client_port=P-Q" (PORT_BASE + A, + B)
// and returns its length, with the channels in *rtpCh, *rtcpCh. interleaved=A alone
// means A-(A+1). Otherwise one of the codes above, out untouched.
int InterleavedSetupRequest(std::string_view text, char* out, int outMax, uint8_t* rtpCh, uint8_t* rtcpCh);
// The camera's answer to that SETUP: writes to out the text with the Transport's value
// replaced by "RTP/AVP/TCP;unicast;interleaved=A-B" followed by the parameters of the
// camera's first transport that still apply inside the connection (ssrc, mode), and
// returns its length; INTERLEAVED_NOT_ASKED without a Transport header.
int InterleavedSetupAnswer(std::string_view text, uint8_t rtpCh, uint8_t rtcpCh, char* out, int outMax);

// The player's connection read n bytes into rtsp_client.data: RTSP text goes to the
// camera as today (one relay packet a read, a head split across reads held until it is
// whole), SETUP heads asking for the connection rewritten; frames on a track's
// channels go to the camera as that track's RTP/RTCP.
void PlayerStreamIn(int n);
// A camera RTSP text for the player, through the connection's queue; the answer to an
// interleaved SETUP rewritten first. False when it could not be queued.
bool RtspTextToPlayer(const char* text, int len);
// The camera's RTP/RTCP (relay type 2..5) of a track the player takes inside its
// connection: queued as a frame on its channel. False when the track is not one.
bool MediaToPlayerConnection(uint8_t relayType, const uint8_t* data, int len);
// Whether the player takes the track of relayType (2..5) inside its connection.
bool TrackInConnection(uint8_t relayType);
// A datagram on the proxy's track socket of relayType comes from the player: the
// player's address and the port its SETUP named for that socket, and the track is not
// taken inside the connection (such players send only on their connection).
bool TrackDatagramFromPlayer(uint8_t relayType, const sockaddr_in& from);
// A new player: no track inside the connection, the stream parser and queue fresh.
void ResetPlayerStream();
