// Resending kept requests, keep-alives and time-outs (called on every loop turn).
#pragma once
#include "core/tables.h"

constexpr int RESEND_INTERVAL_MS = 1000;
constexpr int RTSP_RESEND_INTERVAL_MS = 3000;
constexpr int ORPHAN_TIMEOUTS_FREED = 4;

void RetransmitCheck(SockInfo* table);
