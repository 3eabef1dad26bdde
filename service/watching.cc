#include "service/watching.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sealing/allowedkeys.h"
#include "sealing/sealing.h"
#include "service/limits.h"

namespace {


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

// Brings forward the watches of connections that sent more than answers
// to heartbeats since their watch: told now, as at their time-out, their
// requesters watch again, which starts the count of those answers anew.
void answerpastheartbeats(governor& g, watchingstate& w, clocktime now) {
  for (const auto& [fd, socket] : g.state.pastheartbeats) {
    for (const std::string& peer : watchersof(w.table, fd, socket)) {
      watcher due = *takewatcher(w.table, peer);
      due.deadline = std::min(due.deadline, now);
      holdwatcher(w.table, std::move(due));
    }
  }
  g.state.pastheartbeats.clear();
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


// The envelope a reply goes back with, as bytes.
std::vector<std::string> envelopeof(const received& request) {
  std::vector<std::string> envelope;
  for (std::size_t i = 0; i < request.shape.envelope; ++i) {
    envelope.push_back(request.frames[i].to_string());
  }
  return envelope;
}

// Holds a watch whose requester knows the answer now; not when its key is
// no usable one or its connection is not one the table knows (then it is
// answered at once), or its connection is gone (then it is not answered).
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
  if (request.fd >= 0) {
    const heldat at = heldsocket(g, request.fd, now);
    // A connection the table does not know yet is answered at once rather
    // than held where its close would never be seen: it watches again.
    if (at.socket == 0) return at.open ? held::answernow : held::connectiongone;
    watching.socket = at.socket;
  }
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

}  // namespace

// The loop's environment with its lookups and folder readings noted for
// the watchers, whoever made them (a query's lookup tells of a change as
// an event does).
watchedenvironment::watchedenvironment(const serviceenvironment& loop, watchingstate& w)
    : loop(loop), w(w) {
  w.folderwatch = [&loop](clocktime now) { return loop.requesterschanged(now); };
}

lookupoutcome watchedenvironment::lookup() const {
  lookupoutcome outcome = loop.lookup();
  if (noteserial(w.known, answerforservice(outcome).serial)) w.reevaluate = true;
  return outcome;
}

bool watchedenvironment::requesterschanged(clocktime now) const {
  const bool read = w.folderwatch(now) || std::exchange(w.folderpending, false);
  if (read) w.folderread = true;
  return read;
}

// Whether the watchers have work now: news to take, a connection gone, an
// answer that may differ, or a wait that has ended.  A folder's news are
// read even with no watcher, so that its descriptor does not stay ready.
bool watchworkdue(const watchingstate& w, const governor& g, clocktime now) {
  if (w.folderlook) return true;
  if (w.table.bypeer.empty()) return false;
  return !g.state.gone.empty() || !g.state.pastheartbeats.empty() || w.known.stale ||
         w.folderread || w.reevaluate ||
         (!w.foldertold && now >= w.nextfolderlook) || w.table.bydeadline.begin()->first <= now;
}

std::optional<clocktime> nextwatchwork(const watchingstate& w) {
  if (w.table.bydeadline.empty()) return std::nullopt;
  const clocktime soonest = w.table.bydeadline.begin()->first;
  return w.foldertold ? soonest : std::min(w.nextfolderlook, soonest);
}

// Tells the watchers whose answer changed or whose wait has ended, all of
// them after one reply pause, each sealed under its own key.
told tellwatchers(const serviceenvironment& env, std::vector<bool>& unread, governor& g,
                  admission& gate, servicestatus& status, watchingstate& w,
                  const std::function<void()>& pause) {
  told outcome;
  freegone(g, w);
  answerpastheartbeats(g, w, env.now());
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
  pause();
  const std::string token = watchtoken(w.epoch, w.known.change);
  for (const auto& [watching, reply] : replies) {
    notereply(g);
    sendwatchreply(env, unread, watching.from, watching.envelope, reply, token);
    if (!reply.empty()) ++outcome.sealed;
  }
  return outcome;
}

// Answers a watch request whose turn it is, or holds it: a requester that
// does not know the answer now hears it at once, as a query would, with
// the token; one that knows it waits (no reply now).  A peer's new request
// takes its waiting watch's place.
answered answerwatch(const serviceenvironment& env, std::vector<bool>& unread,
                     received& request, governor& g, admission& gate, servicestatus& status,
                     watchingstate& w, const queryanswer& answernow,
                     const std::function<void()>& pause) {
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
      reply = answernow(request.frames[request.shape.envelope + 1], ends);
      if (ends) return answered::endsprocess;
      token = watchtoken(w.epoch, w.known.change);
    }
  }
  pause();
  notereply(g);
  if (asked) {
    sendwatchreply(env, unread, request.from, envelopeof(request), reply, token);
  } else {
    // A time-out that is none: outside the exchange, one empty frame.
    sendreply(env, unread, request, reply);
  }
  return reply.empty() ? answered::empty : answered::sealed;
}

