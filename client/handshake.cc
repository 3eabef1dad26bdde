#include "client/handshake.h"

#include <zmq.h>

namespace {

// Whether the request went with a closed connection.
handshakes lostwith(handshakes seen, const monitorevent& e) {
  if (e.event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
    seen.connected = true;
  } else if (e.event == ZMQ_EVENT_DISCONNECTED) {
    if (seen.connected) seen.requestlost = true;
    seen.connected = false;
  }
  return seen;
}

// A failure without detail: the second in a row proves nothing will come.
handshakes failedwithoutdetail(handshakes seen) {
  if (++seen.failedinarow >= 2) seen.unproven = true;
  seen.failedhere = true;
  return seen;
}

}  // namespace

handshakes afterevent(handshakes seen, const monitorevent& e) {
  const bool wasconnected = seen.connected;
  seen = lostwith(seen, e);
  if (!seen.pinned) return seen;
  switch (e.event) {
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
      seen.failedinarow = 0;
      break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
      seen.unproven = true;
      seen.failedhere = true;
      break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      seen = failedwithoutdetail(seen);
      break;
    case ZMQ_EVENT_DISCONNECTED:
      // libzmq gives up a connection that broke its protocol and never
      // connects again, so the request is asked again on a fresh socket.
      if (!wasconnected && !seen.failedhere) {
        seen = failedwithoutdetail(seen);
        seen.requestlost = true;
      }
      seen.failedhere = false;
      break;
    default:
      break;
  }
  return seen;
}

int watchedevents() {
  return ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
         ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
         ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED;
}

handshakes askingagain(handshakes seen) {
  seen.connected = false;
  seen.failedhere = false;
  seen.requestlost = false;
  return seen;
}
