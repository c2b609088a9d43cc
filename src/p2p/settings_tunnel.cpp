// The settings read or write through an HTTP tunnel, for when no rendezvous server
// answers over UDP.
#include "core/log.h"
#include "p2p/settings_3gpp.h"

int IPC3GPPSettingsByTunnel(const uint8_t* cam_id, const char* ipc_passwd, const uint8_t* vtl_id, int window,
                            const uint8_t* settings, uint8_t op) {
  (void)cam_id, (void)ipc_passwd, (void)vtl_id, (void)window, (void)op;
  if (!settings || settings[0] != SETTINGS_TYPE_VIDEO_INFO) {
    LogCat(0x4 | 0x100, "\n Err - IPC3GPPSettingsRequest, settings type not SETTINGS_TYPE_VIDEO_INFO (%d)\n",
           settings ? settings[0] : -1);
    return SETTINGS_ERR_FAILED;
  }
  // The relay's tunnel channel entries (OpenHttpTunnelChannle) are not part of this
  // service yet: no entry can be made.
  LogCat(0x4 | 0x100, "\n Err - IPC3GPPSettingsRequest, Open Tunnel, sockinfo == NULL !!\n");
  return SETTINGS_ERR_FAILED;
}
