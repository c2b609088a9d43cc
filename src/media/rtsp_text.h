// The few things the proxy reads from or changes in RTSP texts. Pure functions over the
// received bytes (no terminator needed), so the fuzz targets and tests call them alone.
#pragma once
#include <cstdint>
#include <string_view>

// What a SETUP request or its response says about the transport.
struct RtspTransport {
  int track;     // digit after "trackID=" (1 video, 2 audio); -1 when not parsed
  int rtpPort;   // first number of the key, 1..99999
  int rtcpPort;  // second number of the key, 1..99999
  int cseq;      // CSeq value; -1 when there is none of at most 5 characters
  // Where each port's digits were read (offset in the text, count), blanks before them
  // left out: what a rewrite replaces.
  int rtpAt, rtpDigits;
  int rtcpAt, rtcpDigits;
};

// Results of ParseRtspTransportPorts.
enum : int {
  RTSP_PARSE_OK = 0,
  RTSP_ERR_NO_TRACK = -1,     // no "trackID=" (with track only)
  RTSP_ERR_NO_KEY = -2,       // no key after "Transport"
  RTSP_ERR_NO_DASH = -3,      // no '-' after the key
  RTSP_ERR_RTP_LEN = -4,      // RTP port text longer than 5 characters
  RTSP_ERR_RTP_ZERO = -5,     // RTP port 0
  RTSP_ERR_NO_TRANSPORT = -6, // no "Transport" header: no message to read
  RTSP_ERR_RTCP_LEN = -6,     // RTCP port text longer than 5 characters
  RTSP_ERR_RTCP_ZERO = -7,    // RTCP port 0
};

constexpr int RTSP_PORT_TEXT_MAX = 5;   // characters of a port or CSeq number
constexpr const char* RTSP_CLIENT_PORT_KEY = "client_port=";
constexpr const char* RTSP_SERVER_PORT_KEY = "server_port=";

// Finds the RTP and RTCP ports after key in the Transport header, and the CSeq. With
// track, also the track number, and the CSeq and Transport are searched from "trackID="
// on. Returns RTSP_PARSE_OK or one of the codes above; out is filled as far as parsed.
int ParseRtspTransportPorts(std::string_view text, const char* key, bool withTrack,
                            RtspTransport* out);

// Writes newRtp and newRtcp over the digits the parser read into found, in place; a
// number with fewer digits closes the text up, so *len may shrink. 1 when rewritten; -6,
// with the text unchanged, when a number has more digits than the one it replaces or
// found does not lie within the len bytes.
int RewriteTransportPorts(char* text, int* len, const RtspTransport& found, int newRtp, int newRtcp);

bool RtspStartsWith(std::string_view text, std::string_view prefix);
// The same, ignoring the case of ASCII letters (header names, transport parameters).
bool RtspStartsWithNoCase(std::string_view text, std::string_view prefix);
// Number of decimal digits of n (its absolute value; 0 has one).
int DecimalDigits(int n);
