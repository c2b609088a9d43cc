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

// The Session header (RFC 2326, 12.37): "Session" ":" session-id [";" "timeout=" N].
// RFC 2326 sets no length; RTSP 2.0's bound of 256 characters is taken, and only its
// characters (letters, digits, "$-_.+").
constexpr int RTSP_SESSION_ID_MAX = 256;

// Where the id of a text's first Session header lies.
struct RtspSessionField {
  int at;   // offset of the id's first character
  int len;  // its length, 1..RTSP_SESSION_ID_MAX
};

// Results of FindRtspSession.
enum : int {
  RTSP_SESSION_FOUND = 0,
  RTSP_SESSION_NONE = -1,  // no Session header in the head (the body is not looked at)
  RTSP_SESSION_BAD = -2,   // one the proxy cannot read: empty, too long, other characters,
                           // or cut off before its line ends
};

// Looks for the Session header in the head of text (the lines after the first, up to the
// empty line); the header name's case does not count.
int FindRtspSession(std::string_view text, RtspSessionField* out);

// Writes text to out with the id at found replaced by id (what follows it, a timeout
// included, stays). The new length, or -1 when it does not fit outSize bytes or found
// does not lie within text.
int ReplaceRtspSession(std::string_view text, const RtspSessionField& found, std::string_view id,
                       char* out, int outSize);

bool RtspStartsWith(std::string_view text, std::string_view prefix);
// The same, ignoring the case of ASCII letters (header names, transport parameters).
bool RtspStartsWithNoCase(std::string_view text, std::string_view prefix);
// Number of decimal digits of n (its absolute value; 0 has one).
int DecimalDigits(int n);
