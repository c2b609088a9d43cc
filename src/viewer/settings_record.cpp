/*
 * Copies a settings-write request field by field to the record's fixed offsets; bytes between the
 * fields are not written, so they keep whatever the caller put there.
 */
#include "viewer/settings_record.h"

#include <cstring>

void FillSettingsRecord(uint8_t* record, const ViewerRequest* req) {
  record[0] = 1;
  record[1] = req->value7;
  // Only the five real rates count: any other index gives 0.
  uint16_t rate = req->value6 < 5 ? kBitRates3GPP[req->value6] : 0;
  memcpy(record + 2, &rate, 2);
  memcpy(record + 4, &req->value4, 2);
  memcpy(record + 6, &req->value5, 2);
  memcpy(record + 8, req->text14, 20);
  memcpy(record + 28, req->text15, 20);
  record[68] = req->byte18;
  record[69] = req->byte19;
  record[84] = req->byte69;
}
