// Acting on a decoded viewer request (main thread).
#pragma once
#include <netinet/in.h>

#include "core/tables.h"
#include "viewer/frame.h"

// -1 when no request is given, 0 otherwise.
int ProcessRxInternalMsg(SockInfo* table, SockInfo* viewerEntry, const ViewerRequest* req,
                         const uint8_t* datagram, const sockaddr_in* from);

// Window closes: a request of it whose rendezvous queries (or whose refusal's pause) are
// still under way is dropped, and no reply comes for it.
void CancelRequestQueries(int window);
