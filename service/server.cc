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
                 std::vector<received>& refused, governor& g, const serviceclock& clock) {
  noteheard(g, fd, clock);
  if (overunfinishedbound(g, fd, request.wirebytes, clock)) return;
  request.shape = framingof(request.frames);
  request.address = requestaddress(g, fd, clock);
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
    governpass(g, env);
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

// The status line's counts of connections, as the governor holds them.
void countconnections(watchstate& state, const governor& g) {
  state.status.held = g.state.table.size();
  state.status.dropped = g.state.dropped;
}

// Tells the supervisor the status line, when it is due.
void tellstatus(const supervision& supervisor, watchstate& state, const governor& g,
                clocktime now) {
  if (!supervisor.status) return;
  countconnections(state, g);
  const auto line = statusdue(state.notice, state.status, now);
  if (line) supervisor.status(*line);
}

// When the loop must look round next if no news wakes it: a governing
// pass, a watcher's time-out, the word to the supervisor, a status line
// held back by its pace; while it stops, at the pass interval.  Nothing
// else wakes an idle service.
clocktime nextwake(const governor& g, const supervision& supervisor, watchstate& state,
                   const watchingstate& watching, clocktime now) {
  clocktime next = g.state.nextpass;
  const auto consider = [&next](const std::optional<clocktime>& at) {
    if (at && *at < next) next = *at;
  };
  consider(nextwatchwork(watching));
  if (supervisor.wake && supervisor.alive) consider(state.lastalive + *supervisor.wake / 2);
  if (supervisor.status) {
    countconnections(state, g);
    consider(nextstatus(state.notice, state.status));
  }
  if (state.stopby) consider(now + passinterval);
  return next;
}

// Whether a request may be on its way on a connection held, as the
// connections are now.
bool requestcoming(const serviceenvironment& env, governor& g) {
  governpass(g, env);
  return requestmaybecoming(g.state.table, env.now(), freshconnection);
}

bool anyunread(const std::vector<bool>& unread) {
  return std::find(unread.begin(), unread.end(), true) != unread.end();
}

// Called at each pass of the loop.  With `block`, waits until a request is
// waiting; the wait wakes for the governor's news, and when something it
// waits for is due (nextwake).  Without it (requests are queued), or when
// a socket may have messages, only looks which sockets have news and whether a stop was
// asked: a socket read to the end is asked again only when it has news, so
// requests queued from one socket must not keep the others from being
// looked at.  False when the loop is to stop now: asked to stop, and no
// request came within the quiet time nor may be on its way, or the longest
// stop has passed.  Fails when the sockets cannot be looked at.
result<bool> awaitrequests(const serviceenvironment& env, std::vector<bool>& unread, governor& g,
                   const supervision& supervisor, watchstate& state, watchingstate& watching,
                   bool block) {
  block = block && !anyunread(unread);
  for (;;) {
    const bool stopwatched = supervisor.stoppable && !state.stopby;
    const int wait =
        block ? millisecondsuntil(nextwake(g, supervisor, state, watching, env.now()), env.now())
              : 0;
    const result<socketlook> looked = env.look(milliseconds(wait), stopwatched);
    if (!looked) return failed(looked.why);
    const socketlook& look = *looked;
    for (std::size_t i = 0; i < look.news.size() && i < unread.size(); ++i) {
      if (look.news[i]) unread[i] = true;
    }
    if (look.changes.devices) watching.known.stale = true;
    if (look.changes.folder) watching.folderlook = true;
    for (const int fd : look.governing) {
      if (fd == g.trafficfd) g.state.trafficwoke = true;
    }
    if (!look.governing.empty() || (block && millisecondstopass(g, env) == 0)) {
      governpass(g, env);
    }
    const clocktime now = env.now();
    keepalive(supervisor, state, now);
    tellstatus(supervisor, state, g, now);
    if (stopwatched && look.stopasked) {
      state.stopby = now + longeststop;
      state.quietfrom = now;
      continue;
    }
    if (watchworkdue(watching, g, now)) return succeeded(true);
    switch (nextafterwake(state.stopby, state.quietfrom, now, anyunread(unread), block,
                          [&env, &g] { return requestcoming(env, g); })) {
      case afterwake::serve:
        return succeeded(true);
      case afterwake::stop:
        return succeeded(false);
      case afterwake::wait:
        break;
    }
  }
}

// Ends serving on a failed receive or send, `why` saying why.
servingend endedon(const serviceenvironment& env, const char* step, const std::string& why) {
  env.ended(false);
  return {1, std::string(step) + ": " + why};
}

}  // namespace

// A socket may take in news while it sends: after a send it is asked again.
void sendreply(const serviceenvironment& env, std::vector<bool>& unread, received& request,
               const std::string& reply) {
  env.send(request, reply);
  unread[request.from] = true;
}

void sendwatchreply(const serviceenvironment& env, std::vector<bool>& unread, std::size_t from,
                    const std::vector<std::string>& envelope, const std::string& reply,
                    const std::string& token) {
  env.sendwatch(from, envelope, reply, token);
  unread[from] = true;
}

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
  for (std::size_t from = 0; from < env.sockets(); ++from) {
    while (unread[from] && waiting.bytes < maxwaitingbytes) {
      received request;
      request.from = from;
      int fd = -1;
      if (!env.take(from, request, fd)) {
        unread[from] = false;
        break;
      }
      takerequest(request, fd, waiting, refused, g, env);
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
  watchingstate watching;
  watching.epoch = loopenv.epoch();
  // The connections are governed on the loop's clock: the environment's.
  const watchedenvironment env(loopenv, watching);
  // A socket is asked for messages only when news came to it or when
  // messages may wait that no news will announce: until it is first read to
  // the end, and after a send, which may itself take in the news.
  std::vector<bool> unread(env.sockets(), true);
  waitingrequests waiting;
  watchstate watch;
  for (;;) {
    std::vector<received> refused;
    try {
      const result<bool> serving =
          awaitrequests(env, unread, g, supervisor, watch, watching, waiting.turns.empty());
      if (!serving) return endedon(env, "receive", serving.why);
      if (!*serving) {
        env.ended(true);
        return {};
      }
      if (takewaiting(env, unread, waiting, refused, g) > 0) watch.quietfrom = env.now();
    } catch (const zmq::error_t& failure) {
      return endedon(env, "receive", failure.what());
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
      return endedon(env, "send", failure.what());
    }
    tellstatus(supervisor, watch, g, env.now());
  }
}
