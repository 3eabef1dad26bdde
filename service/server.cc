#include "service/server.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "device/lookup.h"
#include "sealing/sealing.h"
#include "service/governing.h"
#include "service/limits.h"
#include "service/status.h"
#include "service/waiting.h"
#include "service/watching.h"

namespace {

// Queues a received request for its turn under its connection's source
// address; past the peer's share, for the empty reply at once.  Either way
// its connection has sent a whole message.  One over the bound on an
// unfinished message is not answered at all: no requester sends one.
void takerequest(received& request, int fd, waitingrequests& waiting,
                 std::vector<received>& refused, governor& g) {
  noteheard(g, fd);
  if (overunfinishedbound(g, fd, request.wirebytes)) return;
  request.shape = framingof(request.frames);
  request.address = requestaddress(g, fd);
  request.fd = fd;
  if (request.shape.kind == requestkind::watch) notewatchrequest(g, fd);
  if (!addwaiting(waiting, request, requestsqueuedperpeer)) {
    refused.push_back(std::move(request));
  }
}

// The reply to one received request: its sealed serial, or empty when the
// request is not a usable key or anything else fails while it is handled.
// Never throws, so that every request gets its one reply; `ends` is set
// when the lookup ends the process instead.
std::string chiperfindusb(const zmq::message_t& request, const std::string& address,
                          const serviceenvironment& env, admission& gate,
                          servicestatus& status, bool& ends) noexcept {
  try {
    CryptoPP::RSAFunction key = requesterkey(std::string_view(
        static_cast<const char*>(request.data()), request.size()));
    // A requester the operator has not named gets the empty reply, and
    // nothing is looked up for it.  The folder is read again only when it
    // may have changed, so that a request costs a look-up in a set.
    const clocktime now = env.now();
    if (env.requesterschanged(now)) rereadrequesters(gate.allowed);
    if (!admitted(gate, key, address, now)) {
      ++status.refused;
      return {};
    }
    return sealfor(key, [&env, &status, &ends] {
      const serialfound found = findusbserial(env, status);
      ends = found.endsprocess;
      return found.serial;
    });
  } catch (...) {
    // A request that is not a key, or memory running out: the empty reply
    // still answers it, and serving goes on.
    return {};
  }
}

// Waits until the reply pause after `sealed` has passed.  A governing pass
// that falls due meanwhile is taken when it does: the connections are
// governed on time, the reply leaves no later for it, and a requester who
// asks again at once is not governed twice for one request.
void pausebeforereply(const serviceenvironment& env, governor& g, clocktime sealed) {
  const clocktime reply = sealed + replypause;
  if (g.state.nextpass < reply) {
    if (env.now() < g.state.nextpass) env.sleepuntil(g.state.nextpass);
    governpass(g);
  }
  env.sleepuntil(reply);
}

// --- Meeting the supervisor ---------------------------------------------

// The loop's dealings with its supervisor so far.
struct watchstate {
  clocktime lastalive{};
  std::optional<clocktime> stopby;
  clocktime quietfrom{};  // when a request was last taken or answered
  servicestatus status;
  statusnotice notice;
};

// Tells the supervisor the loop is alive, when half a wake interval has
// passed since it last did: a wait that ends a hair before its full
// interval must still count, or the next word would come only after two.
void keepalive(const supervision& supervisor, watchstate& state, clocktime now) {
  if (!supervisor.wake || !supervisor.alive) return;
  if (now - state.lastalive < *supervisor.wake / 2) return;
  supervisor.alive();
  state.lastalive = now;
}

// Tells the supervisor the status line, when it is due.
void tellstatus(const supervision& supervisor, watchstate& state, const governor& g,
                clocktime now) {
  if (!supervisor.status) return;
  state.status.held = g.state.table.size();
  state.status.dropped = g.state.dropped;
  const auto line = statusdue(state.notice, state.status, now);
  if (line) supervisor.status(*line);
}

// Whether a request may be on its way on a connection held, as the
// connections are now.
bool requestcoming(const serviceenvironment& env, governor& g) {
  governpass(g);
  return requestmaybecoming(g.state.table, env.now(), freshconnection);
}

bool anyunread(const std::vector<bool>& unread) {
  return std::find(unread.begin(), unread.end(), true) != unread.end();
}

// Called at each pass of the loop.  With `block`, waits until a request is
// waiting; the wait wakes at least every pass interval, to govern the
// connections when their pass is due and to tell the supervisor the loop is
// alive.  Without it (requests are queued), or when a socket may have
// messages, only looks which sockets have news and whether a stop was
// asked: a socket read to the end is asked again only when it has news, so
// requests queued from one socket must not keep the others from being
// looked at.  False when the loop is to stop now: asked to stop, and no
// request came within the quiet time nor may be on its way, or the longest
// stop has passed.
bool awaitrequests(const serviceenvironment& env, std::vector<bool>& unread, governor& g,
                   const supervision& supervisor, watchstate& state, watchingstate& watching,
                   bool block) {
  block = block && !anyunread(unread);
  for (;;) {
    const bool stopwatched = supervisor.stoppable && !state.stopby;
    const socketlook look =
        env.look(milliseconds(block ? millisecondstopass(g) : 0), stopwatched);
    for (std::size_t i = 0; i < look.news.size() && i < unread.size(); ++i) {
      if (look.news[i]) unread[i] = true;
    }
    if (look.changes.devices) watching.known.stale = true;
    if (look.changes.folder) watching.folderlook = true;
    if (block && millisecondstopass(g) == 0) governpass(g);
    const clocktime now = env.now();
    keepalive(supervisor, state, now);
    tellstatus(supervisor, state, g, now);
    if (stopwatched && look.stopasked) {
      state.stopby = now + longeststop;
      state.quietfrom = now;
      continue;
    }
    if (watchworkdue(watching, g, now)) return true;
    switch (nextafterwake(state.stopby, state.quietfrom, now, anyunread(unread), block,
                          [&env, &g] { return requestcoming(env, g); })) {
      case afterwake::serve:
        return true;
      case afterwake::stop:
        return false;
      case afterwake::wait:
        break;
    }
  }
}

// Sends `reply` to `request`: the socket may have taken in news while it
// sent, so it is asked again.
void sendreply(const serviceenvironment& env, std::vector<bool>& unread, received& request,
               const std::string& reply) {
  env.send(request, reply);
  unread[request.from] = true;
}

// Ends serving on a failed receive or send.
servingend failed(const serviceenvironment& env, const char* step,
                  const zmq::error_t& failure) {
  env.ended(false);
  return {1, std::string(step) + ": " + failure.what()};
}

}  // namespace

serialfound findusbserial(const serviceenvironment& env, servicestatus& status) {
  const lookupoutcome outcome = env.lookup();
  status.lastfound = lookupfound(outcome);
  status.lastat = env.wallnow();
  const serviceanswer answer = answerforservice(outcome);
  env.write(answer.out, answer.err);
  return {answer.serial, answer.endsprocess};
}

std::size_t takewaiting(const serviceenvironment& env, std::vector<bool>& unread,
                        waitingrequests& waiting, std::vector<received>& refused,
                        governor& g) {
  std::size_t taken = 0;
  // libzmq finishes a closed connection only when its fair queue reads it
  // again, which reading until none is left lets it do.
  for (std::size_t from = 0; from < env.sockets; ++from) {
    while (unread[from] && waiting.bytes < maxwaitingbytes) {
      received request;
      request.from = from;
      int fd = -1;
      if (!env.take(from, request, fd)) {
        unread[from] = false;
        break;
      }
      takerequest(request, fd, waiting, refused, g);
      ++taken;
    }
  }
  return taken;
}

answered answernext(const serviceenvironment& env, std::vector<bool>& unread,
                    waitingrequests& waiting, governor& g, admission& gate,
                    servicestatus& status, watchingstate& watching) {
  received request = nextwaiting(waiting);
  // A message that has no envelope is not a request, and gets no reply.
  if (request.shape.kind == requestkind::unanswered) return answered::none;
  if (request.shape.kind == requestkind::watch) {
    return answerwatch(
        env, unread, request, g, gate, status, watching,
        [&](const zmq::message_t& key, bool& ends) {
          return chiperfindusb(key, request.address, env, gate, status, ends);
        },
        [&] { pausebeforereply(env, g, env.now()); });
  }
  bool ends = false;
  const std::string reply =
      request.shape.kind == requestkind::sealed
          ? chiperfindusb(request.frames[request.shape.envelope], request.address, env,
                          gate, status, ends)
          : std::string();
  if (ends) return answered::endsprocess;
  pausebeforereply(env, g, env.now());
  notereply(g);
  sendreply(env, unread, request, reply);
  return reply.empty() ? answered::empty : answered::sealed;
}

servingend serve(const serviceenvironment& loopenv, governor& g, admission& gate,
                 const supervision& supervisor) {
  // The connections are governed on the loop's clock.
  g.system.now = loopenv.now;
  g.system.wallnow = loopenv.wallnow;
  watchingstate watching;
  watching.epoch = loopenv.epoch();
  const serviceenvironment env = watchedenvironment(loopenv, watching);
  // A socket is asked for messages only when news came to it or when
  // messages may wait that no news will announce: until it is first read to
  // the end, and after a send, which may itself take in the news.
  std::vector<bool> unread(env.sockets, true);
  waitingrequests waiting;
  watchstate watch;
  for (;;) {
    std::vector<received> refused;
    try {
      if (!awaitrequests(env, unread, g, supervisor, watch, watching,
                         waiting.turns.empty())) {
        env.ended(true);
        return {};
      }
      if (takewaiting(env, unread, waiting, refused, g) > 0) watch.quietfrom = env.now();
    } catch (const zmq::error_t& failure) {
      return failed(env, "receive", failure);
    }
    try {
      for (received& request : refused) {
        if (request.shape.kind != requestkind::unanswered) {
          sendreply(env, unread, request, std::string());
        }
      }
      if (!waiting.turns.empty()) {
        const answered outcome =
            answernext(env, unread, waiting, g, gate, watch.status, watching);
        if (outcome == answered::endsprocess) {
          env.ended(false);
          return {1, ""};
        }
        if (outcome == answered::sealed) ++watch.status.answered;
        watch.quietfrom = env.now();
      }
      const told outcome = tellwatchers(env, unread, g, gate, watch.status, watching,
                                        [&] { pausebeforereply(env, g, env.now()); });
      if (outcome.endsprocess) {
        env.ended(false);
        return {1, ""};
      }
      watch.status.answered += outcome.sealed;
    } catch (const zmq::error_t& failure) {
      return failed(env, "send", failure);
    }
    tellstatus(supervisor, watch, g, env.now());
  }
}
