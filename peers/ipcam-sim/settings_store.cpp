#include "settings_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "../shared/camera_link.h"
#include "cam_log.h"
#include "context.h"
#include "core/packet.h"
#include "p2p_out.h"
#include "settings/settings_3gpp.h"

namespace {

// The values as the request carries them (16-bit values in its byte order, low first).
struct Settings {
  unsigned value4 = 320, value5 = 240, bitrate = 64, value7 = 15, byte18 = 0, byte19 = 0, byte69 = 0;
  std::string text14, text15;
};
Settings g_settings;

// Ties a name in the file to a member and to its offset and byte width in the packet. A row added
// to kNumeric is loaded, saved, decoded and sent without further code.
struct Numeric {
  const char* name;
  unsigned Settings::*field;
  int offset;
  int width;
};
constexpr Numeric kNumeric[] = {
    {"setting4", &Settings::value4, SET_REQ_VALUE4, 2}, {"setting5", &Settings::value5, SET_REQ_VALUE5, 2},
    {"bitrate", &Settings::bitrate, SET_REQ_BITRATE, 2}, {"setting7", &Settings::value7, SET_REQ_VALUE7, 1},
    {"setting18", &Settings::byte18, SET_REQ_BYTE18, 1}, {"setting19", &Settings::byte19, SET_REQ_BYTE19, 1},
    {"setting69", &Settings::byte69, SET_REQ_BYTE69, 1},
};

unsigned Get(const uint8_t* p, int width) { return width == 1 ? p[0] : static_cast<unsigned>(p[0] | (p[1] << 8)); }
// Low byte first: 320 (0x0140) goes out as 0x40, 0x01, and Get reads it back as 64 + 256. Width 1
// keeps the low byte only.
void Put(uint8_t* p, int width, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  if (width == 2) p[1] = static_cast<uint8_t>(v >> 8);
}

// A text that fills all SET_REQ_TEXT_LEN bytes needs no ending zero, as the length also ends the
// loop.
std::string Text(const uint8_t* p) {
  std::string t;
  for (int i = 0; i < SET_REQ_TEXT_LEN && p[i] != 0; i++) t += static_cast<char>(p[i]);
  return t;
}

// Writes FILE.new, then renames it over FILE: a reader sees the old or the new file whole.
bool Save(CamContext& cam) {
  const char* path = cam.opts->settingsFile;
  if (!path) return true;
  const std::string tmp = std::string(path) + ".new";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  for (const Numeric& n : kNumeric) fprintf(f, "%s=%u\n", n.name, g_settings.*n.field);
  fprintf(f, "text14=%s\ntext15=%s\n", g_settings.text14.c_str(), g_settings.text15.c_str());
  const bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (fclose(f) != 0 || !ok) return false;
  return rename(tmp.c_str(), path) == 0;
}

}  // namespace

bool SettingsLoad(CamContext& cam) {
  const char* path = cam.opts->settingsFile;
  if (!path) return true;
  FILE* f = fopen(path, "r");
  if (!f && errno == ENOENT) return true;  // written on the first write
  if (!f) {
    CamError("settings file %s: %s", path, strerror(errno));
    return false;
  }
  char line[128];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = 0;
    const char* v = eq + 1;
    if (strcmp(line, "text14") == 0) g_settings.text14 = std::string(v).substr(0, SET_REQ_TEXT_LEN);
    if (strcmp(line, "text15") == 0) g_settings.text15 = std::string(v).substr(0, SET_REQ_TEXT_LEN);
    for (const Numeric& n : kNumeric)
      if (strcmp(line, n.name) == 0) g_settings.*n.field = static_cast<unsigned>(strtoul(v, nullptr, 10));
  }
  const bool failed = ferror(f) != 0;  // a folder, a read error
  const int err = errno;
  fclose(f);
  if (failed) {
    CamError("settings file %s: %s", path, strerror(err));
    return false;
  }
  CamEvent("settings file=%s loaded", path);
  return true;
}

void OnSettingsRequest(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len) {
  const CamOptions& o = *cam.opts;
  const bool write = p[PKT_OP] == SET_3GPP_SETTINGS_OP;
  char addr[32];
  FormatAddr(cam, from, addr, sizeof addr);
  CamEvent("rx from=%s op=%s seq=%u len=%d magic=0x%02x", addr, write ? "SET_3GPP_SETTINGS_OP" : "GET_3GPP_SETTINGS_OP",
           p[PKT_SEQNO], len, p[PKT_MAGIC]);
  // Only a rendezvous server the camera registers with passes settings requests on
  // (magic 0x99), from the address and port it registers to.
  if (len < SETTINGS_LINK_LEN || p[PKT_MAGIC] != P2PD_MAGIC_ID || memcmp(p + SET_REQ_CAM_ID, o.camId, 3) != 0 ||
      P2pdIndex(o, from) == o.p2pdCount) {
    CamEvent("note op=settings error=not-ours");
    return;
  }
  if (o.silentSettings) {
    CamEvent("note op=settings silent");
    return;
  }
  uint8_t out[SETTINGS_LINK_LEN];
  memcpy(out, p, SETTINGS_LINK_LEN);  // seqno, cam_id, vtl_id and the forwarding bytes echoed
  memset(out + SET_REQ_TEXT1, 0, static_cast<size_t>(int{SFWD_VIEWER_IP} - int{SET_REQ_TEXT1}));
  memset(out + SET_REQ_VALUE7, 0, static_cast<size_t>(SETTINGS_LINK_LEN - int{SET_REQ_VALUE7}));
  out[PKT_KEY] = 0;
  out[PKT_MAGIC] = IPC_MAGIC_ID;
  bool ok = true;
  if (write) {
    ok = !o.refuseSettingsWrite;
    if (ok) {
      Settings next = g_settings;
      for (const Numeric& n : kNumeric) next.*n.field = Get(p + n.offset, n.width);
      next.text14 = Text(p + SET_REQ_TEXT1);
      next.text15 = Text(p + SET_REQ_TEXT2);
      const Settings before = g_settings;
      g_settings = next;
      if (!Save(cam)) {
        CamEvent("note op=settings error=save-failed");
        g_settings = before;
        ok = false;
      }
    }
    out[PKT_OP] = ok ? SET_3GPP_SETTINGS_OK_OP : SET_3GPP_SETTINGS_FAIL_OP;
  } else {
    ok = !o.refuseSettingsRead;
    if (ok)
      for (const Numeric& n : kNumeric) Put(out + n.offset, n.width, g_settings.*n.field);
    out[PKT_OP] = ok ? GET_3GPP_SETTINGS_OK_OP : GET_3GPP_SETTINGS_FAIL_OP;
  }
  memcpy(out + SFWD_VIEWER_IP, p + SFWD_VIEWER_IP, 8);
  char detail[160];
  snprintf(detail, sizeof detail, " setting4=%u setting5=%u bitrate=%u setting7=%u setting18=%u setting19=%u setting69=%u",
           g_settings.value4, g_settings.value5, g_settings.bitrate, g_settings.value7, g_settings.byte18,
           g_settings.byte19, g_settings.byte69);
  SendP2P(cam, from, out, SETTINGS_LINK_LEN, detail);
}
