// What a requester's REQ socket's connections tell it, read from libzmq's
// monitor events: whether a pinned service's CURVE handshakes prove it, and
// whether a connection went away with the request.  Pure: nothing here
// opens a socket.
#pragma once

#include "zmqformats/monitorevent.h"

// The handshakes seen so far for one query.
struct handshakes {
  // Whether the query pins the service's key: only then does a failed
  // handshake prove anything.
  bool pinned = false;
  int failedinarow = 0;  // failures without detail since the last success
  // The connection held has failed its handshake already: its close is
  // that same failure, not a second one.
  bool failedhere = false;
  bool unproven = false;  // the service did not prove it holds the key
  bool connected = false;  // a handshake succeeded on the connection held
  // That connection closed: past its handshake the socket has sent the
  // request on it, and a REQ socket never sends a request twice, so the
  // reply can no longer come (a service stopping for a restart closes
  // connections so).  Before the handshake the request is still queued
  // and goes out on the socket's next connection by itself.
  bool requestlost = false;
};

// The watch after one more event.  For a pinned query, a failure with a
// protocol error (a peer that does not speak CURVE as a server) or an
// authentication failure ends it at once.  A failure without detail is
// what a CURVE server holding another key gives (it cannot open the HELLO
// and drops the connection); one may be a connection the network lost, so
// only a second in a row, with no successful handshake between, proves
// nothing will come.  A connection that closes before its handshake ends,
// with no failure told (a peer that speaks another protocol, an older ZMTP,
// or sends a CURVE ERROR libzmq does not report), is such a failure too;
// libzmq does not connect again after it, so for a pinned query it loses
// the request (`requestlost`) and the query asks again on a fresh socket.
// A query that pins nothing is never unproven: one on
// a CURVE port goes unanswered until its time-out.
handshakes afterevent(handshakes seen, const monitorevent& e);

// The events the watch needs: handshake failures and successes, and
// connections made (whose value is the descriptor, for the reply's bound)
// and closed.
int watchedevents();

// The watch for a fresh socket asking again after `seen`'s was lost: the
// failed handshakes in a row still count, the connection is new.
handshakes askingagain(handshakes seen);
