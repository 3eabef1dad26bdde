// The request loop's watchers: what it keeps for them, the watch requests
// it holds or answers at once, and the telling of those whose answer
// changed, all after one reply pause.  The rules are in
// service/watchers.h; the loop (service/server.cc) calls these.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "service/allowedfolder.h"
#include "service/environment.h"
#include "service/governing.h"
#include "service/requesters.h"
#include "service/server.h"
#include "service/status.h"
#include "service/waiting.h"
#include "service/watchers.h"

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
  std::function<bool(clocktime)> folderwatch;  // the loop's own, unwrapped
  bool foldertold = false;  // the folder's changes are told by the look
};

// The loop's environment with its lookups and folder readings noted for
// `w`, whoever made them (a query's lookup tells of a change as an event
// does).  `w` must outlive it.
// Every other call is the loop's own.
class watchedenvironment final : public serviceenvironment {
 public:
  watchedenvironment(const serviceenvironment& loop, watchingstate& w);

  std::size_t sockets() const override { return loop.sockets(); }
  // Notes, at each look, whether the folder's changes are told by it.
  result<socketlook> look(milliseconds wait, bool watchstop) const override {
    w.foldertold = loop.requesterstold();
    return loop.look(wait, watchstop);
  }
  bool take(std::size_t from, received& request, int& fd) const override {
    return loop.take(from, request, fd);
  }
  void send(received& request, const std::string& reply) const override {
    loop.send(request, reply);
  }
  void sendwatch(std::size_t from, const std::vector<std::string>& envelope,
                 const std::string& reply, const std::string& token) const override {
    loop.sendwatch(from, envelope, reply, token);
  }
  std::string epoch() const override { return loop.epoch(); }
  clocktime now() const override { return loop.now(); }
  walltime wallnow() const override { return loop.wallnow(); }
  void sleepuntil(clocktime until) const override { loop.sleepuntil(until); }
  bool requesterschanged(clocktime now) const override;
  bool requesterstold() const override { return loop.requesterstold(); }
  lookupoutcome lookup() const override;
  void write(const std::string& out, const std::string& err) const override {
    loop.write(out, err);
  }
  void ended(bool asked) const override { loop.ended(asked); }

 private:
  const serviceenvironment& loop;
  watchingstate& w;
};

// Whether the watchers have work now: news to take, a connection gone, an
// answer that may differ, or a wait that has ended.  A folder's news are
// taken even with no watcher, so that its descriptor does not stay ready.
bool watchworkdue(const watchingstate& w, const governor& g, clocktime now);

// When the watchers next have work with no news: the soonest time-out, or
// the folder's next look while any waits; nothing when none waits.
std::optional<clocktime> nextwatchwork(const watchingstate& w);

// What telling the watchers came to.
struct told {
  std::size_t sealed = 0;
  bool endsprocess = false;
};

// Tells the watchers whose answer changed or whose wait has ended, all of
// them after one reply pause (`pause`), each sealed under its own key.
told tellwatchers(const serviceenvironment& env, std::vector<bool>& unread, governor& g,
                  admission& gate, servicestatus& status, watchingstate& w,
                  const std::function<void()>& pause);

// A query's answer for `key`, as the loop makes it; `ends` set when its
// lookup ends the process.
using queryanswer = std::function<std::string(const zmq::message_t& key, bool& ends)>;

// Answers a watch request whose turn it is, or holds it: a requester that
// does not know the answer now hears it at once, as a query would
// (`answernow`), after the reply pause, with the token; one that knows it
// waits (no reply now).  A peer's new request takes its waiting watch's
// place.
answered answerwatch(const serviceenvironment& env, std::vector<bool>& unread,
                     received& request, governor& g, admission& gate, servicestatus& status,
                     watchingstate& w, const queryanswer& answernow,
                     const std::function<void()>& pause);
