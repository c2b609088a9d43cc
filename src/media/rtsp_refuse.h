// The proxy's own answer to a player that no camera can answer: while window 0 does not
// stream (no window, a play still starting, a failed or ended play, a camera side gone),
// the player's first request gets an RTSP error answer, and the connection is closed
// after it.
#pragma once
#include <string_view>

constexpr int RTSP_CSEQ_DIGITS_MAX = 9;  // a longer CSeq value is not echoed
constexpr int RTSP_REFUSAL_MAX = 96;     // room for the longest answer

// The digits of the request's CSeq header (its name in any case, blanks around the
// colon), searched in the head only (up to the blank line, within text, no terminator
// needed). Empty when there is none, or its value is not 1 to 9 digits.
std::string_view RtspRequestCSeq(std::string_view text);
// text holds the whole request head: its blank line (CR LF CR LF).
bool RtspRequestHeadComplete(std::string_view text);
// "RTSP/1.0 503 Service Unavailable", the CSeq echoed when not empty, and an empty body,
// written to out (RTSP_REFUSAL_MAX bytes). Its length.
int BuildRtspRefusal(std::string_view cseq, char* out);
// Reads the player's connection while there is no stream behind the proxy: the request
// head gathers in the context's data buffer; once it is whole (or fills the buffer) the
// error answer goes out and the connection is closed. A close of the player's own ends
// it as RtspPlayerClosed says.
void ReadRefusedPlayer();
