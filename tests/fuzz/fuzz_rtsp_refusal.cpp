// Bytes as a player's request head gathers them while no stream is behind the proxy:
// the CSeq found is empty or 1..9 digits inside the head, and the error answer always
// fits and echoes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/rtsp_refuse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view cseq = RtspRequestCSeq(text);
  if (cseq.size() > RTSP_CSEQ_DIGITS_MAX) __builtin_trap();
  if (!cseq.empty() && (cseq.data() < text.data() || cseq.data() + cseq.size() > text.data() + text.size()))
    __builtin_trap();
  for (char c : cseq)
    if (c < '0' || c > '9') __builtin_trap();
  if (RtspRequestHeadComplete(text) != (text.find("\r\n\r\n") != std::string_view::npos)) __builtin_trap();
  char answer[RTSP_REFUSAL_MAX];
  const int n = BuildRtspRefusal(cseq, answer);
  if (n <= 0 || n >= RTSP_REFUSAL_MAX) __builtin_trap();
  if (!cseq.empty() && std::string_view(answer, static_cast<size_t>(n)).find(cseq) == std::string_view::npos)
    __builtin_trap();
  return 0;
}
