// The cameras this rendezvous server knows: from the command line (--camera,
// --cameras FILE), or registered over the network by a camera (camera_link.h), both
// through CameraTableRegister.
#pragma once
#include <cstdint>

constexpr int CAMERA_TABLE_MAX = 256;  // ~ 40 B * 256 = 10 KB

// How the update time of the location answer is found.
enum class AgeMode : uint8_t {
  Fixed,  // always report `updateTime` (tests pick fresh, stale or equal ages)
  Live,   // seconds since the camera last registered
};

struct CameraRecord {
  uint8_t camId[3];
  uint32_t ipNet;        // camera address as registered, network order
  uint16_t portNet;      // camera port as registered, network order
  AgeMode ageMode;
  uint32_t updateTime;   // AgeMode::Fixed: the age to report
  int64_t registeredMs;  // AgeMode::Live: monotonic time of the last registration
  uint8_t natType;
  uint8_t modelId;
  uint8_t upnp;          // sent as it is; the service reads bit 0 only
  uint8_t functionVersion;
  // A camera that registered itself can be reached for the port exchange; one from the
  // command line cannot.
  bool linked;
  uint16_t linkPort;     // the rendezvous port it registers on (host order)
  uint32_t lanIpNet;     // the LAN address it reported, network order
  uint16_t lanPortNet;
};

// Adds a camera or replaces the record of the same camera id.
// 0, or -1 when the table is full.
int CameraTableRegister(const CameraRecord& rec);
// The record of a camera, or nullptr when it is not registered.
const CameraRecord* CameraTableFind(const uint8_t camId[3]);
int CameraTableCount();
// The update time to report for rec at monotonic time nowMs: the age of its
// registration in seconds (smaller is fresher; the service refuses more than 40).
uint32_t CameraAge(const CameraRecord& rec, int64_t nowMs);

// Parses "ID9,ip:port,update,nat,model,upnp,fver" (ID9 as cli::ParseCamId9 reads it);
// update is a number of seconds or "live". Numbers are decimal or 0x hex. nowMs stamps
// a live record.
// 0, or -1 with a reason in err.
int ParseCameraEntry(const char* entry, int64_t nowMs, CameraRecord* out, char* err, int errSize);
// Registers every camera of a file of such lines (# starts a comment, blank lines
// are skipped). 0, or -1 with the file and line in err.
int LoadCameraFile(const char* path, int64_t nowMs, char* err, int errSize);
