#include "service/server.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "device/lookup.h"
#include "sealing/allowedkeys.h"
#include "sealing/sealing.h"
#include "service/governing.h"
#include "service/limits.h"
#include "service/status.h"
#include "service/waiting.h"
#include "service/watchers.h"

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

// --- Watchers --------------------------------------------------------------

}  // namespace

// What the loop keeps for its watchers.
struct watchingstate {
  std::string epoch;
  answers known;
  watchers table;
  bool reevaluate = false;  // an answer may differ from what its watcher knows
  bool folderlook = false;     // the folder's watch has news to read
  bool folderpending = false;  // it said the folder changed; not read again yet
  bool folderread = false;     // the folder was read again
  clocktime nextfolderlook{};
  folderchange folderwatch;  // the loop's own, unwrapped
};

namespace {

// The loop's environment with its lookups and folder readings noted for
// the watchers, whoever made them (a query's lookup tells of a change as
// an event does).
serviceenvironment watchedenvironment(const serviceenvironment& env, watchingstate& w) {
  serviceenvironment watched = env;
  watched.lookup = [lookup = env.lookup, &w] {
    lookupoutcome outcome = lookup();
    if (noteserial(w.known, answerforservice(outcome).serial)) w.reevaluate = true;
    return outcome;
  };
  w.folderwatch = env.requesterschanged;
  watched.requesterschanged = [&w](clocktime now) {
    const bool read = w.folderwatch(now) || std::exchange(w.folderpending, false);
    if (read) w.folderread = true;
    return read;
  };
  return watched;
}

// Whether the watchers have work now: news to take, a connection gone, an
// answer that may differ, or a wait that has ended.  A folder's news are
// read even with no watcher, so that its descriptor does not stay ready.
bool watchworkdue(const watchingstate& w, const governor& g, clocktime now) {
  if (w.folderlook) return true;
  if (w.table.bypeer.empty()) return false;
  return !g.state.gone.empty() || w.known.stale || w.folderread || w.reevaluate ||
         now >= w.nextfolderlook || w.table.bydeadline.begin()->first <= now;
}

// Brings what the service knows of the answers up to date when someone
// needs them now (`needed`: watchers wait, or one asks): the folder read
// again when its watch says it may have changed, and one lookup when the
// mount table or a device may have.  With no one waiting, the folder's
// news are only taken, and it is read again at the next request, as
// before.  False when the lookup ends the process.
bool catchup(const serviceenvironment& env, admission& gate, servicestatus& status,
             watchingstate& w, bool needed) {
  const clocktime now = env.now();
  if (w.folderlook || (needed && now >= w.nextfolderlook)) {
    w.folderlook = false;
    // Without inotify the folder is looked at this often while watchers wait.
    w.nextfolderlook = now + rereadinterval;
    if (w.folderwatch(now)) w.folderpending = true;
  }
  if (needed && std::exchange(w.folderpending, false)) {
    w.folderread = true;
    rereadrequesters(gate.allowed);
  }
  if (w.folderread) {
    w.folderread = false;
    notefolderread(w.known);
    w.reevaluate = true;
  }
  if (w.known.stale && needed) return !findusbserial(env, status).endsprocess;
  return true;
}

// Lets go of the watchers whose connections are gone.
void freegone(governor& g, watchingstate& w) {
  for (const auto& [fd, socket] : g.state.gone) {
    for (const std::string& peer : watchersof(w.table, fd, socket)) takewatcher(w.table, peer);
  }
  g.state.gone.clear();
}

// The answer a watcher would be told now.
knownanswer answerfor(const watcher& watching, const admission& gate, const answers& known) {
  return {identityallowed(gate.allowed, watching.identity), known.generation};
}

// A watcher's reply: the serial sealed under its key, or empty.
std::string watchreply(const watcher& watching, const admission& gate, const answers& known) {
  if (!answerfor(watching, gate, known).allowed) return {};
  try {
    CryptoPP::RSAFunction key = requesterkey(watching.key);
    return sealfor(key, [&known] { return known.serial; });
  } catch (...) {
    return {};
  }
}

// What telling the watchers came to.
struct told {
  std::size_t sealed = 0;
  bool endsprocess = false;
};

// Tells the watchers whose answer changed or whose wait has ended, all of
// them after one reply pause, each sealed under its own key.
told tellwatchers(const serviceenvironment& env, std::vector<bool>& unread, governor& g,
                  admission& gate, servicestatus& status, watchingstate& w) {
  told outcome;
  freegone(g, w);
  if (!catchup(env, gate, status, w, !w.table.bypeer.empty())) {
    outcome.endsprocess = true;
    return outcome;
  }
  if (w.table.bypeer.empty()) return outcome;
  const std::vector<std::string> due =
      watcherstotell(w.table, env.now(), w.reevaluate,
                     [&](const watcher& watching) { return answerfor(watching, gate, w.known); });
  w.reevaluate = false;
  if (due.empty()) return outcome;
  std::vector<std::pair<watcher, std::string>> replies;
  for (const std::string& peer : due) {
    std::optional<watcher> watching = takewatcher(w.table, peer);
    if (!watching) continue;
    std::string reply = watchreply(*watching, gate, w.known);
    replies.emplace_back(std::move(*watching), std::move(reply));
  }
  pausebeforereply(env, g, env.now());
  const std::string token = watchtoken(w.epoch, w.known.change);
  for (const auto& [watching, reply] : replies) {
    notereply(g);
    env.sendwatch(watching.from, watching.envelope, reply, token);
    unread[watching.from] = true;
    if (!reply.empty()) ++outcome.sealed;
  }
  return outcome;
}

// The envelope a reply goes back with, as bytes.
std::vector<std::string> envelopeof(const received& request) {
  std::vector<std::string> envelope;
  for (std::size_t i = 0; i < request.shape.envelope; ++i) {
    envelope.push_back(request.frames[i].to_string());
  }
  return envelope;
}

// Holds a watch whose requester knows the answer now; false when its key
// is no usable one or its connection is gone (then it is answered at once,
// or not at all).
enum class held { yes, answernow, connectiongone };
held holdwatch(const received& request, const watchrequest& asked, governor& g,
               const admission& gate, watchingstate& w, clocktime now) {
  watcher watching;
  try {
    const CryptoPP::RSAFunction key = requesterkey(asked.key);
    watching.identity = keyidentity(key);
  } catch (...) {
    return held::answernow;
  }
  watching.socket = request.fd >= 0 ? heldsocket(g, request.fd) : 0;
  if (request.fd >= 0 && watching.socket == 0) return held::connectiongone;
  watching.peer = peerof(request);
  watching.from = request.from;
  watching.envelope = envelopeof(request);
  watching.key = std::string(asked.key);
  watching.address = request.address;
  watching.fd = request.fd;
  watching.deadline = now + asked.wait;
  watching.known = answerfor(watching, gate, w.known);
  notewatchrequest(g, watching.fd);
  holdwatcher(w.table, std::move(watching));
  return held::yes;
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

namespace {

// Answers a watch request whose turn it is, or holds it: a requester that
// does not know the answer now hears it at once, as a query would, with
// the token; one that knows it waits (no reply now).  A peer's new request
// takes its waiting watch's place.
answered answerwatch(const serviceenvironment& env, std::vector<bool>& unread,
                     received& request, governor& g, admission& gate, servicestatus& status,
                     watchingstate& w) {
  takewatcher(w.table, peerof(request));
  const std::optional<watchrequest> asked =
      readwatch(request.frames, request.shape.envelope, w.epoch);
  std::string reply, token;
  bool ends = false;
  if (asked) {
    // Whether the requester knows the answer is judged on what is now so.
    if (asked->knownchange == w.known.change && !catchup(env, gate, status, w, true)) {
      return answered::endsprocess;
    }
    watchverdict verdict = envelopeheld(request.frames, request.shape.envelope)
                               ? judgewatch(*asked, w.known, w.table.bypeer.size(), false)
                               : watchverdict::noroom;
    if (verdict == watchverdict::noroom &&
        envelopeheld(request.frames, request.shape.envelope)) {
      // A full table makes room for an address holding fewer watchers:
      // the one to go is told its answer at the next telling.
      if (const std::optional<std::string> room = makeroomfor(w.table, request.address)) {
        watcher going = *takewatcher(w.table, *room);
        going.deadline = env.now();
        holdwatcher(w.table, std::move(going));
        verdict = watchverdict::wait;
      }
    }
    if (verdict == watchverdict::wait) {
      switch (holdwatch(request, *asked, g, gate, w, env.now())) {
        case held::yes:
        case held::connectiongone:
          return answered::none;
        case held::answernow:
          verdict = watchverdict::answernow;
      }
    }
    if (verdict == watchverdict::answernow) {
      reply = chiperfindusb(request.frames[request.shape.envelope + 1], request.address, env,
                            gate, status, ends);
      if (ends) return answered::endsprocess;
      token = watchtoken(w.epoch, w.known.change);
    }
  }
  pausebeforereply(env, g, env.now());
  notereply(g);
  if (asked) {
    env.sendwatch(request.from, envelopeof(request), reply, token);
  } else {
    // A time-out that is none: outside the exchange, one empty frame.
    env.send(request, reply);
  }
  unread[request.from] = true;
  return reply.empty() ? answered::empty : answered::sealed;
}

}  // namespace

answered answernext(const serviceenvironment& env, std::vector<bool>& unread,
                    waitingrequests& waiting, governor& g, admission& gate,
                    servicestatus& status, watchingstate& watching) {
  received request = nextwaiting(waiting);
  // A message that has no envelope is not a request, and gets no reply.
  if (request.shape.kind == requestkind::unanswered) return answered::none;
  if (request.shape.kind == requestkind::watch) {
    return answerwatch(env, unread, request, g, gate, status, watching);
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
      const told outcome = tellwatchers(env, unread, g, gate, watch.status, watching);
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
