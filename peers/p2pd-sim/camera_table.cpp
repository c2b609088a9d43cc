/*
 * Stores camera records in a fixed array, filled from the front and searched in order by the
 * three-byte camera id. Records come from network registrations or from text: LoadCameraFile
 * strips each line, ParseCameraEntry turns it into a record and CameraTableRegister stores it.
 * Nothing here removes a record; a later one with the same id takes its slot.
 */
#include "camera_table.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cam_id.h"

namespace {

CameraRecord g_cameras[CAMERA_TABLE_MAX];
int g_cameraCount = 0;

// A whole-string unsigned number (decimal or 0x hex) no larger than max.
bool ParseNumber(const char* text, uint32_t max, uint32_t* out) {
  // strtoull accepts a sign and wraps negative numbers, so -18446744073709551615 would come out as
  // 1.
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Cuts s at the first sep; returns the part after it (nullptr when sep is absent).
char* SplitAt(char* s, char sep) {
  // Writes into s: splitting "a,b" at the comma leaves "a" in s and returns "b". For "a," the
  // result is an empty string, not nullptr.
  char* p = strchr(s, sep);
  if (!p) return nullptr;
  *p = '\0';
  return p + 1;
}

char* Trim(char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) {
    s[--n] = '\0';
  }
  return s;
}

}  // namespace

int CameraTableRegister(const CameraRecord& rec) {
  // Known ids are looked for before the check for a full table, so a camera can still renew its
  // record then. The whole record is replaced: a camera from the command line becomes linked once
  // it registers itself.
  for (int i = 0; i < g_cameraCount; ++i) {
    if (memcmp(g_cameras[i].camId, rec.camId, 3) == 0) {
      g_cameras[i] = rec;
      return 0;
    }
  }
  if (g_cameraCount >= CAMERA_TABLE_MAX) return -1;
  g_cameras[g_cameraCount++] = rec;
  return 0;
}

// The result points into the table, so a later registration of that id changes what it shows.
// AnswerRegister therefore compares with it before storing the new record.
const CameraRecord* CameraTableFind(const uint8_t camId[3]) {
  for (int i = 0; i < g_cameraCount; ++i) {
    if (memcmp(g_cameras[i].camId, camId, 3) == 0) return &g_cameras[i];
  }
  return nullptr;
}

int CameraTableCount() { return g_cameraCount; }

uint32_t CameraAge(const CameraRecord& rec, int64_t nowMs) {
  if (rec.ageMode == AgeMode::Fixed) return rec.updateTime;
  // Whole seconds, rounded down: registered at 10000 and asked at 52500 gives 42.
  const int64_t age = (nowMs - rec.registeredMs) / 1000;
  if (age < 0) return 0;
  if (age > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(age);
}

int ParseCameraEntry(const char* entry, int64_t nowMs, CameraRecord* out, char* err, int errSize) {
  char buf[256];
  if (strlen(entry) >= sizeof buf) {
    snprintf(err, errSize, "camera line too long");
    return -1;
  }
  // SplitAt and Trim cut the string in place, so they work on a copy and the messages can still
  // quote the full entry.
  strcpy(buf, entry);
  char* fields[7];
  char* rest = buf;
  int n = 0;
  // Stops after seven fields with rest still set if another comma was found, so an eighth field or
  // a trailing comma is refused like a missing field.
  while (rest && n < 7) {
    fields[n++] = rest;
    rest = SplitAt(rest, ',');
  }
  if (n != 7 || rest) {
    snprintf(err, errSize, "camera \"%s\": want ID9,ip:port,update,nat,model,upnp,fver", entry);
    return -1;
  }
  for (char*& f : fields) f = Trim(f);

  // Starts zeroed, so linked stays false and BrokerPortInfoReq reports such a camera as
  // not-linked. It reaches out only at the end; a failed parse leaves out unchanged.
  CameraRecord rec{};
  if (cli::ParseCamId9(fields[0], rec.camId) != 0) {
    snprintf(err, errSize, "camera \"%s\": id must be nine digits, groups 001..256", entry);
    return -1;
  }
  char* portText = SplitAt(fields[1], ':');
  in_addr ip{};
  uint32_t port = 0;
  if (!portText || inet_pton(AF_INET, fields[1], &ip) != 1 || !ParseNumber(portText, 65535, &port) ||
      port == 0) {
    snprintf(err, errSize, "camera \"%s\": address must be a.b.c.d:port", entry);
    return -1;
  }
  if (ip.s_addr == 0) {
    // The service reads a zero camera address as "not registered here".
    snprintf(err, errSize, "camera \"%s\": address 0.0.0.0 means not registered", entry);
    return -1;
  }
  rec.ipNet = ip.s_addr;
  rec.portNet = htons(static_cast<uint16_t>(port));
  if (strcmp(fields[2], "live") == 0) {
    rec.ageMode = AgeMode::Live;
    rec.registeredMs = nowMs;
  } else if (ParseNumber(fields[2], 0xFFFFFFFFu, &rec.updateTime)) {
    rec.ageMode = AgeMode::Fixed;
  } else {
    snprintf(err, errSize, "camera \"%s\": update must be seconds (0..4294967295) or live", entry);
    return -1;
  }
  uint32_t v[4];
  static const char* const kNames[4] = {"nat", "model", "upnp", "fver"};
  for (int i = 0; i < 4; ++i) {
    if (!ParseNumber(fields[3 + i], 255, &v[i])) {
      snprintf(err, errSize, "camera \"%s\": %s must be a byte (0..255)", entry, kNames[i]);
      return -1;
    }
  }
  rec.natType = static_cast<uint8_t>(v[0]);
  rec.modelId = static_cast<uint8_t>(v[1]);
  rec.upnp = static_cast<uint8_t>(v[2]);
  rec.functionVersion = static_cast<uint8_t>(v[3]);
  *out = rec;
  return 0;
}

// Loading ends at the first bad line, and cameras from the lines before it stay in the table.
int LoadCameraFile(const char* path, int64_t nowMs, char* err, int errSize) {
  FILE* f = fopen(path, "r");
  if (!f) {
    snprintf(err, errSize, "%s: %s", path, strerror(errno));
    return -1;
  }
  char line[512];
  int lineNo = 0;
  int rv = 0;
  while (fgets(line, sizeof line, f)) {
    ++lineNo;
    // No newline before the end of the file means that the buffer holds only part of a line; the
    // last line may lack its newline.
    if (!strchr(line, '\n') && !feof(f)) {
      snprintf(err, errSize, "%s:%d: line too long", path, lineNo);
      rv = -1;
      break;
    }
    char* hash = strchr(line, '#');
    if (hash) *hash = '\0';
    char* text = Trim(line);
    if (*text == '\0') continue;
    CameraRecord rec{};
    char why[300];
    if (ParseCameraEntry(text, nowMs, &rec, why, sizeof why) != 0) {
      snprintf(err, errSize, "%s:%d: %s", path, lineNo, why);
      rv = -1;
      break;
    }
    if (CameraTableRegister(rec) != 0) {
      snprintf(err, errSize, "%s:%d: camera table full (%d)", path, lineNo, CAMERA_TABLE_MAX);
      rv = -1;
      break;
    }
  }
  fclose(f);
  return rv;
}
