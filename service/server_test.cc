#include "service/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errortext.h"
#include "service/frames_fixture.h"
#include "service/requester_keys_fixture.h"
#include "service/sockets.h"
#include "service/watchers.h"

namespace {

clocktime at(std::int64_t ms) { return clocktime(milliseconds(ms)); }

std::int64_t msof(clocktime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The loop's environment as a script sets it: messages arriving on one
// socket at set times, each from a descriptor; a clock that moves only when
// the loop sleeps or waits; the stop asked once the script has run out;
// and what the loop did, in order.
struct scriptedservice {
  struct arrival {
    std::int64_t at;
    int fd;
    message frames;
  };
  std::deque<arrival> script;           // not yet arrived, earliest first
  std::deque<arrival> waiting;          // arrived, not yet taken
  std::int64_t clock = 1'000;
  std::vector<std::string> did;  // "sleep until N", "send REQUEST: REPLY at N"
  std::map<std::string, std::string> names;  // of requests, shown for their bytes
  std::string out, err;                      // the lines written
  std::optional<bool> endedasked;
  bool stopasked = false;
  bool requesterschanged = false;  // the folder watch's next word
  bool foldertold = true;  // the looks tell of the folder's changes
  std::deque<std::int64_t> devicechanges;  // when the change sources tell, earliest first
  std::deque<std::int64_t> folderchanges;  // when the folder's watch has news
  std::deque<std::int64_t> governingnews;  // when the governor's descriptors turn readable
  std::size_t looks = 0;
  std::vector<std::int64_t> lookedat;  // the clock as each look ended
  std::size_t lookups = 0;  // the tagged volume looked up, once per request sealed
  std::function<lookupoutcome()> lookup = [] {
    lookupoutcome found;
    found.why = reason{};
    found.bytes = "SERIAL 1\n";
    return found;
  };

  void arrived() {
    while (!script.empty() && script.front().at <= clock) {
      waiting.push_back(std::move(script.front()));
      script.pop_front();
    }
  }

  // A look waits, on the script's clock, until the next arrival or for as
  // long as it is asked; with the script run out, it tells the stop.  A
  // loop that looks without end fails as a receive fails, so that it ends.
  // What the loop told watchers, by the routing id of their envelope:
  // "tell ID: sealed|empty token N at T", N being the token's change
  // counter (none: no token).  Each reply is kept to decrypt.
  std::map<std::string, std::string> lastreply;
  void watchsent(const std::vector<std::string>& envelope, const std::string& reply,
                 const std::string& token) {
    const std::string id = envelope.empty() ? "" : envelope.front();
    std::string counter = "none";
    if (token.size() == 16) counter = std::to_string(static_cast<unsigned char>(token.back()));
    did.push_back("tell " + id + ": " + (reply.empty() ? "empty" : "sealed") + " token " +
                  counter + " at " + std::to_string(clock));
    lastreply[id] = reply;
  }

  result<socketlook> look(milliseconds wait, bool watchstop) {
    if (++looks > 100'000) return failed("looked without end");
    arrived();
    socketlook found;
    // The stop is asked on a look that tells nothing else, at once.
    const auto runout = [this] {
      return script.empty() && waiting.empty() && devicechanges.empty() &&
             folderchanges.empty() && governingnews.empty();
    };
    if (waiting.empty() && !(watchstop && runout() && !stopasked)) {
      std::int64_t until = clock + wait.count();
      if (!script.empty()) until = std::min(until, script.front().at);
      if (!devicechanges.empty()) until = std::min(until, devicechanges.front());
      if (!folderchanges.empty()) until = std::min(until, folderchanges.front());
      if (!governingnews.empty()) until = std::min(until, governingnews.front());
      clock = std::max(clock, until);
      arrived();
    }
    found.news = {!waiting.empty()};
    lookedat.push_back(clock);
    const bool ranout = runout();
    while (!governingnews.empty() && governingnews.front() <= clock) {
      governingnews.pop_front();
      found.governing = {-1};  // the scripted governor's traffic descriptor
    }
    while (!devicechanges.empty() && devicechanges.front() <= clock) {
      devicechanges.pop_front();
      found.changes.devices = true;
    }
    while (!folderchanges.empty() && folderchanges.front() <= clock) {
      folderchanges.pop_front();
      requesterschanged = true;
    }
    found.changes.folder = requesterschanged;
    if (watchstop && ranout && !stopasked) {
      stopasked = true;
      found.stopasked = true;
    }
    return succeeded(std::move(found));
  }

  class environment;
};

// The script as the loop's environment.  Tests that change one call
// subclass it.
class scriptedservice::environment : public serviceenvironment {
 public:
  explicit environment(scriptedservice& script) : s(&script) {}

  std::size_t sockets() const override { return 1; }
  result<socketlook> look(milliseconds wait, bool watchstop) const override {
    return s->look(wait, watchstop);
  }
  bool take(std::size_t, received& request, int& fd) const override {
    s->arrived();
    if (s->waiting.empty()) return false;
    fd = s->waiting.front().fd;
    request.frames = std::move(s->waiting.front().frames);
    s->waiting.pop_front();
    // The routing id before the frames from the wire is the socket's own.
    for (std::size_t i = 1; i < request.frames.size(); ++i) {
      request.wirebytes += wireframebytes(request.frames[i].size(), false);
    }
    return true;
  }
  void send(received& request, const std::string& reply) const override {
    const std::string asked = request.frames.size() > request.shape.envelope
                                  ? request.frames[request.shape.envelope].to_string()
                                  : "";
    const auto named = s->names.find(asked);
    s->did.push_back("send " + (named != s->names.end() ? named->second : asked) + ": " +
                     (reply.empty() ? "empty" : "sealed") + " at " + std::to_string(s->clock));
  }
  void sendwatch(std::size_t, const std::vector<std::string>& envelope, const std::string& reply,
                 const std::string& token) const override {
    s->watchsent(envelope, reply, token);
  }
  std::string epoch() const override { return "EPOCH-01"; }
  clocktime now() const override { return at(s->clock); }
  walltime wallnow() const override { return walltime(milliseconds(s->clock)); }
  void sleepuntil(clocktime until) const override {
    s->did.push_back("sleep until " + std::to_string(msof(until)));
    s->clock = std::max(s->clock, msof(until));
  }
  bool requesterschanged(clocktime) const override {
    return std::exchange(s->requesterschanged, false);
  }
  bool requesterstold() const override { return s->foldertold; }
  lookupoutcome lookup() const override {
    ++s->lookups;
    return s->lookup();
  }
  void write(const std::string& o, const std::string& e) const override {
    s->out += o;
    s->err += e;
  }
  void ended(bool asked) const override { s->endedasked = asked; }

 protected:
  scriptedservice* s;
};

// A governor over a scripted table of connections: descriptors 5 and 6
// from one host, 7 from another, and 10 to 15 from a third, accepted at
// 1000 on the script's clock; those it dropped, and when.  Descriptor 7 has sent 100 KB of an unfinished message from
// `sevensends` on (never, unless set).
std::vector<int> dropped;
std::vector<std::string> droptimes;  // "FD at N"
const std::map<int, std::string> heldpeers = {
    {5, "10.0.0.1"},  {6, "10.0.0.1"},  {7, "10.0.0.2"},  {10, "10.0.0.3"}, {11, "10.0.0.3"},
    {12, "10.0.0.3"}, {13, "10.0.0.3"}, {14, "10.0.0.3"}, {15, "10.0.0.3"}};

// The system those connections are held in.  Tests that change one call
// subclass it.
class heldsystem : public connectionsystem {
 public:
  heldsystem(scriptedservice& script, const std::int64_t& sevensends)
      : script(script), sevensends(sevensends) {}

  ino_t inode(int fd) override { return heldpeers.count(fd) ? 1000 + fd : 0; }
  std::string address(int fd) override { return heldpeers.count(fd) ? heldpeers.at(fd) : ""; }
  std::optional<tcpcounts> counts(int fd) override {
    const bool sent = fd == 7 && script.clock >= sevensends;
    return tcpcounts{sent ? 100'000u : 40u, 0};
  }
  void watch(int) override {}
  std::vector<int> traffic() override {
    return script.clock >= sevensends ? std::vector<int>{7} : std::vector<int>();
  }
  void drop(int fd, ino_t) override {
    dropped.push_back(fd);
    droptimes.push_back(std::to_string(fd) + " at " + std::to_string(script.clock));
  }
  void releasememory() override {}

 protected:
  scriptedservice& script;
  const std::int64_t& sevensends;
};

governor heldconnections(scriptedservice& script, const std::int64_t& sevensends) {
  dropped.clear();
  droptimes.clear();
  governor g;
  g.system = std::make_unique<heldsystem>(script, sevensends);
  std::vector<connectionevent> accepts;
  for (const auto& [fd, address] : heldpeers) accepts.push_back({true, fd});
  governstep(g.state, accepts, at(1'000), *g.system);
  return g;
}
// An allowed folder as a test sets it: its listing and its files' bytes.
class scriptedfolder final : public foldersystem {
 public:
  using lister = std::function<folderlisting(const std::string& folder)>;
  using reader = std::function<std::optional<std::string>(
      const std::string& folder, const std::string& name, std::string& why)>;
  scriptedfolder(lister l, reader r) : listing(std::move(l)), reading(std::move(r)) {}
  folderlisting list(const std::string& folder) const override { return listing(folder); }
  std::optional<std::string> read(const std::string& folder, const std::string& name,
                                  std::string& why) const override {
    return reading(folder, name, why);
  }

 private:
  lister listing;
  reader reading;
};

admission everyoneanswered() {
  static const scriptedfolder empty(
      [](const std::string&) { return folderlisting{}; },
      [](const std::string&, const std::string&, std::string& why) {
        why = "not there";
        return std::optional<std::string>();
      });
  return admission{readrequesters("/requesters", empty), {}};
}

class RequestLoop : public Frames {
 protected:
  scriptedservice script;
  std::int64_t sevensends = std::numeric_limits<std::int64_t>::max();
  governor g = heldconnections(script, sevensends);
  admission gate = everyoneanswered();
  std::vector<std::string> statuslines;  // told the supervisor

  void arrive(int fd, const std::vector<std::string>& parts, std::int64_t at = 0) {
    script.script.push_back({std::max(at, script.clock), fd, framesof(parts)});
  }

  // Runs the service's loop itself over the script: it serves what
  // arrives, is asked to stop once the script has run out, and must stop
  // as asked.
  void serveall() {
    supervision supervisor;
    supervisor.stoppable = true;
    supervisor.status = [this](const std::string& line) { statuslines.push_back(line); };
    script.stopasked = false;
    script.endedasked.reset();
    const servingend end = serve(scriptedservice::environment(script), g, gate, supervisor);
    EXPECT_EQ(end.status, 0) << end.why;
    EXPECT_EQ(script.endedasked, std::optional<bool>(true));
    EXPECT_TRUE(script.waiting.empty() && script.script.empty());
  }

  // The script's clock back at 1000 with nothing done yet, for another
  // run over the same connections.
  void again() {
    script.did.clear();
    script.clock = 1'000;
  }

  // The last status line told, as the supervisor shows it.
  std::string laststatus() const { return statuslines.empty() ? "" : statuslines.back(); }
};

TEST_F(RequestLoop, TurnsGoByTheSourceAddressOfEachRequestsConnection) {
  // Two connections of one host and one of another: the other host waits
  // for one of the first host's requests, not for both.
  arrive(5, {"p5", "", "first of 10.0.0.1"});
  arrive(6, {"p6", "", "second of 10.0.0.1"});
  arrive(7, {"p7", "", "only of 10.0.0.2"});
  serveall();
  ASSERT_EQ(script.did.size(), 6u);
  EXPECT_EQ(script.did[1], "send first of 10.0.0.1: empty at 1010");
  EXPECT_EQ(script.did[3], "send only of 10.0.0.2: empty at 1020");
  EXPECT_EQ(script.did[5], "send second of 10.0.0.1: empty at 1030");
}

TEST_F(RequestLoop, APeerPastFourWaitingIsAnsweredEmptyAtOnce) {
  // The fifth and sixth, past the peer's share, at once and unpaused,
  // whatever their frames say; a message without an envelope is never
  // answered, past the share or not.
  const struct {
    const char* what;
    std::vector<std::string> past;  // the frames of the fifth and sixth
    std::vector<std::string> did;   // what is sent of them
  } cases[] = {
      {"one frame after the envelope", {"p5", "", "past"},
       {"send past: empty at 1000", "send past: empty at 1000"}},
      {"two frames after the envelope", {"p5", "", "past", "more"},
       {"send past: empty at 1000", "send past: empty at 1000"}},
      {"no envelope", {"p5", "past"}, {}},
  };
  for (const auto& c : cases) {
    again();
    for (const char* request : {"r1", "r2", "r3", "r4"}) arrive(5, {"p5", "", request});
    arrive(5, c.past);
    arrive(5, c.past);
    serveall();
    std::vector<std::string> expected = c.did;
    for (const std::string turn : {"1010 r1", "1020 r2", "1030 r3", "1040 r4"}) {
      expected.push_back("sleep until " + turn.substr(0, 4));
      expected.push_back("send " + turn.substr(5) + ": empty at " + turn.substr(0, 4));
    }
    EXPECT_EQ(script.did, expected) << c.what;
  }
  EXPECT_EQ(script.lookups, 0u);
}

TEST_F(RequestLoop, EachReplyLeaves10MsAfterItsRequestIsHandled) {
  const requesterkeyfiles key = newrequesterkey();
  const struct {
    const char* what;
    std::vector<std::string> frames;
    std::vector<std::string> did;
    const char* status;  // how the status line begins once it is served
  } cases[] = {
      {"a key: its sealed serial",
       {"p5", "", key.der},
       {"sleep until 1010", "send a key: sealed at 1010"},
       "last request "},
      {"not a key: the empty reply",
       {"p5", "", "not a key"},
       {"sleep until 1010", "send not a key: empty at 1010"},
       "no request yet; 0 answered;"},
      {"two frames after the envelope: the empty reply",
       {"p5", "", "one", "two"},
       {"sleep until 1010", "send one: empty at 1010"},
       "no request yet; 0 answered;"},
      {"no envelope: no reply at all", {"p5", "no envelope"}, {}, "no request yet; 0 answered;"},
  };
  for (const auto& c : cases) {
    again();
    statuslines.clear();
    script.names[key.der] = "a key";
    arrive(5, c.frames);
    serveall();
    EXPECT_EQ(script.did, c.did) << c.what;
    EXPECT_EQ(laststatus().rfind(c.status, 0), 0u) << c.what << ": " << laststatus();
  }
  // The key's request was looked up and answered sealed.
  again();
  statuslines.clear();
  arrive(5, {"p5", "", key.der});
  serveall();
  EXPECT_NE(laststatus().find("; 1 answered;"), std::string::npos) << laststatus();
}

TEST_F(RequestLoop, AGoverningPassDueWithinThePauseIsTakenWhenItIsDue) {
  const requesterkeyfiles key = newrequesterkey();
  script.names[key.der] = "a key";
  const struct {
    const char* what;
    std::int64_t nextpass;
    std::vector<std::string> did;
    const char* firstpass;  // when, and after how many replies
  } cases[] = {
      {"due within the pause: taken then",
       1'004,
       {"sleep until 1004", "sleep until 1010", "send a key: sealed at 1010"},
       "1004 after 0 sent"},
      {"due already: taken at once",
       990,
       {"sleep until 1010", "send a key: sealed at 1010"},
       "1000 after 0 sent"},
      {"due as the reply leaves: left for the wait",
       1'010,
       {"sleep until 1010", "send a key: sealed at 1010"},
       "1010 after 1 sent"},
  };
  std::vector<std::string> passes;
  // Each pass noted, when and after how many replies.
  struct passesnoted final : heldsystem {
    std::vector<std::string>& passes;
    passesnoted(scriptedservice& script, const std::int64_t& sevensends,
                std::vector<std::string>& passes)
        : heldsystem(script, sevensends), passes(passes) {}
    std::vector<int> traffic() override {
      const auto sent = std::count_if(script.did.begin(), script.did.end(),
                                      [](const std::string& d) { return d.rfind("send ", 0) == 0; });
      passes.push_back(std::to_string(script.clock) + " after " + std::to_string(sent) + " sent");
      return heldsystem::traffic();
    }
  };
  g.system = std::make_unique<passesnoted>(script, sevensends, passes);
  for (const auto& c : cases) {
    again();
    passes.clear();
    g.state.nextpass = at(c.nextpass);
    arrive(5, {"p5", "", key.der});
    serveall();
    EXPECT_EQ(script.did, c.did) << c.what;
    ASSERT_FALSE(passes.empty()) << c.what;
    EXPECT_EQ(passes.front(), c.firstpass) << c.what;
  }
}

TEST_F(RequestLoop, ARequesterNotAllowedGetsTheEmptyReplyAndIsCounted) {
  const requesterkeyfiles alice = newrequesterkey(), bob = newrequesterkey();
  const scriptedfolder folder(
      [](const std::string&) { return folderlisting{{"alice.pem"}, ""}; },
      [&alice](const std::string&, const std::string&, std::string&) {
        return std::optional<std::string>(alice.pem);
      });
  gate = admission{readrequesters("/requesters", folder), {}};
  script.names = {{alice.der, "alice"}, {bob.der, "bob"}};
  // No tagged stick: each look-up writes its line.
  script.lookup = [] {
    lookupoutcome none;
    none.why = because(lookupstep::taggedentry, ENOENT);
    return none;
  };
  arrive(5, {"p5", "", alice.der});
  arrive(7, {"p7", "", bob.der});
  serveall();
  ASSERT_EQ(script.did.size(), 4u);
  EXPECT_EQ(script.did[1], "send alice: sealed at 1010");
  EXPECT_EQ(script.did[3], "send bob: empty at 1020");
  EXPECT_NE(laststatus().find("; 1 answered, 1 refused;"), std::string::npos) << laststatus();
  // Bob cost no look-up (and so no seal): only alice's lines are written.
  EXPECT_EQ(script.lookups, 1u);
  EXPECT_EQ(script.out, "NoUSBdevise\n");
  // Bob alone: nothing looked up, nothing written, nothing sealed.
  again();
  script.lookups = 0;
  script.out.clear();
  arrive(7, {"p7", "", bob.der});
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010", "send bob: empty at 1010"}));
  EXPECT_EQ(script.lookups, 0u);
  EXPECT_EQ(script.out, "");
  EXPECT_EQ(script.err, "");
}

TEST_F(RequestLoop, TheAllowedFolderIsReadAgainOnlyWhenItsWatchSaysItMayHaveChanged) {
  const requesterkeyfiles alice = newrequesterkey(), bob = newrequesterkey();
  folderlisting listing{{"alice.pem"}, ""};
  std::map<std::string, std::string> files = {{"alice.pem", alice.pem}};
  int reads = 0;
  const scriptedfolder folder(
      [&listing](const std::string&) { return listing; },
      [&](const std::string&, const std::string& name, std::string&) {
        ++reads;
        return std::optional<std::string>(files.at(name));
      });
  gate = admission{readrequesters("/requesters", folder), {}};
  script.names = {{alice.der, "alice"}, {bob.der, "bob"}};
  // bob.pem added, the watch not yet telling: no file read for a request.
  listing.names.push_back("bob.pem");
  files["bob.pem"] = bob.pem;
  arrive(7, {"p7", "", bob.der});
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010", "send bob: empty at 1010"}));
  EXPECT_EQ(reads, 1);
  // The watch tells of a change: read again once, before the next request.
  again();
  script.requesterschanged = true;
  arrive(7, {"p7", "", bob.der});
  arrive(5, {"p5", "", alice.der});
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010", "send bob: sealed at 1010",
                                                  "sleep until 1020", "send alice: sealed at 1020"}));
  EXPECT_EQ(reads, 3);
}

// A request behind an envelope of `hops` frames of 8 bytes each.
std::vector<std::string> behindhops(std::size_t hops, const std::string& request) {
  std::vector<std::string> parts = {"p"};
  for (std::size_t i = 0; i < hops; ++i) parts.push_back("hop" + std::to_string(10'000 + i));
  parts.push_back("");
  parts.push_back(request);
  return parts;
}

TEST_F(RequestLoop, AMessageOverThe64KiBBoundIsDroppedEveryTime) {
  const requesterkeyfiles key = newrequesterkey();
  script.names[key.der] = "a key";
  // 20,000 hops are some 200 KB on the wire: six times, on fresh
  // connections, never answered, each connection dropped.
  for (int fd = 10; fd < 16; ++fd) arrive(fd, behindhops(20'000, key.der));
  serveall();
  EXPECT_EQ(script.did, std::vector<std::string>());
  EXPECT_EQ(dropped, (std::vector<int>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(g.state.dropped[static_cast<std::size_t>(droprule::unfinished)], 6u);
  // Dropped already by a pass while it came: still not answered.
  again();
  arrive(10, behindhops(20'000, key.der));
  serveall();
  EXPECT_EQ(script.did, std::vector<std::string>());
  // Within the bound with the handshake before it, answered.
  again();
  arrive(5, behindhops(6'000, key.der));
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "send a key: sealed at 1010"}));
}

TEST_F(RequestLoop, TheStatusLineCountsTheConnectionsHeldAndDropped) {
  // Nine connections held at the start; the six of the third host each
  // send a message over the bound and are dropped by that rule.
  arrive(5, {"p5", "", "first"});
  serveall();
  EXPECT_NE(laststatus().find("; 9 connections held; 0 dropped"), std::string::npos)
      << laststatus();
  again();
  for (int fd = 10; fd < 16; ++fd) arrive(fd, behindhops(20'000, "over"));
  serveall();
  EXPECT_NE(laststatus().find("; 3 connections held; 6 dropped (6 unfinished request over "
                              "its bound)"),
            std::string::npos)
      << laststatus();
}

TEST_F(RequestLoop, WhileNoRequestWaitsTheConnectionsAreGovernedEachPass) {
  // Descriptor 7 sends 100 KB of a message it never ends from 1200 on; the
  // next request comes at 1500.  The pass due while the loop waits drops
  // it then, not when the request comes.
  sevensends = 1'200;
  script.governingnews = {1'200};
  arrive(5, {"p5", "", "late"}, 1'500);
  serveall();
  ASSERT_FALSE(droptimes.empty());
  EXPECT_EQ(droptimes.front(), "7 at 1200");
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1510",
                                                  "send late: empty at 1510"}));
}

TEST_F(RequestLoop, AStopAskedIsHonouredAfterWhatFollowsClosely) {
  // Asked to stop once the script has run out; a request that comes
  // within the quiet time after is still answered, the loop then stops
  // by itself within the longest stop.
  const requesterkeyfiles key = newrequesterkey();
  script.names[key.der] = "a key";
  arrive(5, {"p5", "", key.der});
  supervision supervisor;
  supervisor.stoppable = true;
  // Once the stop is asked, a request follows it closely.
  struct followedclosely final : scriptedservice::environment {
    mutable std::function<void()> follow;
    followedclosely(scriptedservice& script, std::function<void()> follow)
        : environment(script), follow(std::move(follow)) {}
    result<socketlook> look(milliseconds wait, bool watchstop) const override {
      result<socketlook> found = environment::look(wait, watchstop);
      if (found && found->stopasked && follow) std::exchange(follow, nullptr)();
      return found;
    }
  };
  const followedclosely env(script, [this] {
    arrive(7, {"p7", "", "close behind"}, script.clock + 50);
  });
  const servingend end = serve(env, g, gate, supervisor);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(script.endedasked, std::optional<bool>(true));
  ASSERT_EQ(script.did.size(), 4u);
  EXPECT_EQ(script.did[1], "send a key: sealed at 1010");
  EXPECT_EQ(script.did[3].rfind("send close behind: empty at ", 0), 0u) << script.did[3];
  EXPECT_LE(script.clock, 1'010 + 50 + longeststop.count() + 20);
}

TEST_F(RequestLoop, AMountTableThatCannotBeOpenedEndsServingWithItsLines) {
  // Its lines written once, no reply sent, the sockets left to close at
  // once, and status 1 for the process to end with.
  const requesterkeyfiles key = newrequesterkey();
  script.names[key.der] = "a key";
  script.lookup = [] { return lookuptagged("/nonexistent/mounts", "/sys"); };
  arrive(5, {"p5", "", key.der});
  arrive(7, {"p7", "", "never reached"});
  supervision supervisor;
  supervisor.stoppable = true;
  const servingend end = serve(scriptedservice::environment(script), g, gate, supervisor);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.why, "");
  EXPECT_EQ(script.endedasked, std::optional<bool>(false));
  EXPECT_EQ(script.did, std::vector<std::string>());
  EXPECT_EQ(script.out, "");
  EXPECT_EQ(script.err, "setmntent: No such file or directory\n");
}

TEST_F(RequestLoop, AFailedSendEndsServingWithItsLine) {
  struct failingsend final : scriptedservice::environment {
    using environment::environment;
    void send(received&, const std::string&) const override { throw zmq::error_t(); }
  };
  const failingsend env(script);
  arrive(5, {"p5", "", "not a key"});
  supervision supervisor;
  supervisor.stoppable = true;
  errno = EHOSTUNREACH;
  const servingend end = serve(env, g, gate, supervisor);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.why.rfind("send: ", 0), 0u) << end.why;
  EXPECT_EQ(script.endedasked, std::optional<bool>(false));
}

TEST_F(RequestLoop, AFailedLookEndsServingWithItsLine) {
  // The system could not look at the sockets: the line says why, as the
  // system words it, and the sockets are left to close at once.
  struct failinglook final : scriptedservice::environment {
    using environment::environment;
    result<socketlook> look(milliseconds, bool) const override {
      return failed(errnotext(EBADF));
    }
  };
  const failinglook env(script);
  arrive(5, {"p5", "", "never taken"});
  supervision supervisor;
  supervisor.stoppable = true;
  const servingend end = serve(env, g, gate, supervisor);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.why, "receive: Bad file descriptor");
  EXPECT_EQ(script.endedasked, std::optional<bool>(false));
  EXPECT_EQ(script.did, std::vector<std::string>());
}

// Two bound ROUTER sockets served as the service serves its ports, over
// loopback, by a loop on its own thread that no supervisor watches; it
// ends when the context is shut down under it.
struct servedports {
  zmq::context_t context;
  zmq::socket_t first{context, zmq::socket_type::router};
  zmq::socket_t second{context, zmq::socket_type::router};
  // Without an epoll set the ports' test cannot run: bad_optional_access.
  governor g = governconnections().value.value();
  admission gate = everyoneanswered();
  std::thread loop;

  servedports() {
    for (zmq::socket_t* socket : {&first, &second}) {
      limitrequests(*socket);
      watchconnections(g, context, *socket, handshakebytes);
      socket->bind("tcp://127.0.0.1:*");
    }
    loop = std::thread([this] {
      const servicesockets sockets{&first, &second};
      serve(socketenvironment(sockets, -1), g, gate);
    });
  }
  ~servedports() {
    context.shutdown();
    loop.join();
  }
};

TEST(ServedPorts, ARequestOnOnePortIsAnsweredWhileTheOtherKeepsTheQueueFull) {
  servedports served;
  zmq::context_t context;
  // A pipelining peer on the first port: four requests in flight, one more
  // for each reply, so that requests are queued at every turn.
  std::atomic<bool> busy{true};
  std::thread pipeliner([&] {
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(served.first.get(zmq::sockopt::last_endpoint));
    const auto ask = [&dealer] {
      dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
      dealer.send(zmq::str_buffer("not a key"));
    };
    for (int i = 0; i < 4; ++i) ask();
    dealer.set(zmq::sockopt::rcvtimeo, 100);
    while (busy) {
      zmq::message_t frame;
      if (!dealer.recv(frame)) continue;
      while (frame.more()) (void)dealer.recv(frame);
      ask();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  zmq::socket_t requester(context, zmq::socket_type::req);
  requester.set(zmq::sockopt::linger, 0);
  requester.set(zmq::sockopt::rcvtimeo, 2000);
  requester.connect(served.second.get(zmq::sockopt::last_endpoint));
  requester.send(zmq::str_buffer("not a key either"));
  zmq::message_t reply;
  const bool answered = requester.recv(reply).has_value();
  busy = false;
  pipeliner.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(reply.size(), 0u);
}

// The service's own lookup, as the service makes it, with no descriptor
// left to open the mount table with: the request fails, serving goes on.
TEST(FindUsbSerial, LackOfDescriptorsFailsTheRequestOnly) {
  std::string out, err;
  // Its lines kept, its wall clock at the epoch, and its own lookup made
  // with no descriptor to spare.  The limit is lowered around the lookup
  // alone, and the sanitizer's check of the dynamic type of the call made
  // meanwhile is left out: it needs a descriptor of its own.
  struct nodescriptors final : socketenvironment {
    std::string& out;
    std::string& err;
    nodescriptors(std::string& o, std::string& e) : socketenvironment({}, -1), out(o), err(e) {}
    walltime wallnow() const override { return walltime(); }
    void write(const std::string& o, const std::string& e) const override {
      out += o;
      err += e;
    }
    __attribute__((no_sanitize("vptr"))) lookupoutcome lookup() const override {
      rlimit limit;
      EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
      const rlim_t soft = limit.rlim_cur;
      limit.rlim_cur = 0;
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
      lookupoutcome outcome = socketenvironment::lookup();
      limit.rlim_cur = soft;
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
      return outcome;
    }
  };
  const nodescriptors env(out, err);
  servicestatus status;
  const serialfound found = findusbserial(env, status);
  EXPECT_EQ(found.serial, "error");
  EXPECT_FALSE(found.endsprocess);
  EXPECT_EQ(err, "setmntent: Too many open files\n");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(status.lastfound.has_value());
}

// What the lookup gives the loop, with the lines it writes.
TEST(FindUsbSerial, WhatIsFoundAndWhatIsWritten) {
  char folder[] = "/tmp/findusbserial.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string untagged = std::string(folder) + "/mounts";
  {
    std::ofstream table(untagged);
    table << "/dev/sda1 / ext4 rw 0 0\n";
  }
  const struct {
    const char* what;
    std::string mounts;
    std::string serial, out, err;
    bool ends;
  } cases[] = {
      {"a mount table that cannot be opened: the process ends", "/nonexistent/mounts",
       "error", "", "setmntent: No such file or directory\n", true},
      {"no tagged entry: NoUSBdevise, serving goes on", untagged, "error", "NoUSBdevise\n", "",
       false},
  };
  for (const auto& c : cases) {
    scriptedservice script;
    script.lookup = [&c] { return lookuptagged(c.mounts, "/nonexistent/sys"); };
    script.clock = 5'000;
    const std::string& out = script.out;
    const std::string& err = script.err;
    servicestatus status;
    const serialfound found = findusbserial(scriptedservice::environment(script), status);
    EXPECT_EQ(found.serial, c.serial) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(found.endsprocess, c.ends) << c.what;
    EXPECT_EQ(status.lastat, walltime(milliseconds(5'000))) << c.what;
  }
  unlink(untagged.c_str());
  rmdir(folder);
}


// ---- Watchers ----

class WatchLoop : public RequestLoop {
 protected:
  requesterkeyfiles key = newrequesterkey();
  std::string serial = "SERIAL 1\n";
  int lookups = 0;

  void SetUp() override {
    RequestLoop::SetUp();
    script.lookup = [this] {
      ++lookups;
      lookupoutcome found;
      found.why = reason{};
      found.bytes = serial;
      return found;
    };
  }

  // A watch request from peer `id` on descriptor `fd`.
  void watch(int fd, const std::string& id, const std::string& token, const std::string& wait,
             std::int64_t when = 0) {
    arrive(fd, {id, "", "watch", key.der, token, wait}, when);
  }

  // The token of this start at change `n` (the first lookup is change 2).
  static std::string token(std::uint64_t n) { return watchtoken("EPOCH-01", n); }
};

TEST_F(WatchLoop, ARequesterThatKnowsNothingIsAnsweredAtOnceAsAQueryIs) {
  watch(5, "p5", "", "30000");
  watch(7, "p7", token(1), "30000");  // a change it cannot have heard of
  watch(6, "p6", watchtoken("EPOCH-99", 2), "30000");  // another start's
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{
                            "sleep until 1010", "tell p5: sealed token 2 at 1010",
                            "sleep until 1020", "tell p7: sealed token 2 at 1020",
                            "sleep until 1030", "tell p6: sealed token 2 at 1030"}));
  EXPECT_EQ(lookups, 3);
}

TEST_F(WatchLoop, AChangeIsToldToAllItsWatchersAfterOnePauseAndOneLookup) {
  watch(5, "p5", "", "30000");
  watch(5, "p5", token(2), "30000", 1'100);
  watch(7, "p7", token(2), "30000", 1'100);
  watch(10, "p10", token(2), "30000", 1'100);
  script.devicechanges = {1'500};
  const auto look = script.lookup;
  script.lookup = [&] {
    if (script.clock >= 1'500) serial = "SERIAL 2\n";
    return look();
  };
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "tell p5: sealed token 2 at 1010",
                                                  "sleep until 1510",
                                                  "tell p10: sealed token 3 at 1510",
                                                  "tell p5: sealed token 3 at 1510",
                                                  "tell p7: sealed token 3 at 1510"}));
  EXPECT_EQ(lookups, 2);
}

TEST_F(WatchLoop, AnEventThatChangesNoAnswerTellsNoOne) {
  watch(5, "p5", "", "30000");
  watch(5, "p5", token(2), "30000", 1'100);
  script.devicechanges = {1'500, 2'000};
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "tell p5: sealed token 2 at 1010"}));
  // One lookup for each event, none for a watcher.
  EXPECT_EQ(lookups, 3);
}

TEST_F(WatchLoop, AtItsTimeOutAWatcherHearsTheSameAnswerAgain) {
  watch(5, "p5", "", "30000");
  watch(5, "p5", token(2), "300", 1'100);
  serveall();
  ASSERT_EQ(script.did.size(), 4u);
  EXPECT_EQ(script.did[1], "tell p5: sealed token 2 at 1010");
  // Due at 1400, seen at the governing's next wake, then the pause.
  EXPECT_EQ(script.did[3].rfind("tell p5: sealed token 2 at 14", 0), 0u) << script.did[3];
  EXPECT_LE(std::stoi(script.did[3].substr(script.did[3].rfind(' ') + 1)), 1'420);
  EXPECT_EQ(lookups, 1);
}

TEST_F(WatchLoop, AKeyThatLeavesTheFolderIsToldTheEmptyReplyAtOnce) {
  // The key's file is removed at 1200, and the folder's watch tells then.
  const requesterkeyfiles other = newrequesterkey();
  const scriptedfolder folder(
      [this](const std::string&) {
        return folderlisting{{script.clock < 1'200 ? "k.pem" : "other.pem"}, ""};
      },
      [this, &other](const std::string&, const std::string& name, std::string&) {
        return std::optional<std::string>(name == "k.pem" ? key.pem : other.pem);
      });
  gate = admission{readrequesters("/requesters", folder), {}};
  watch(5, "p5", "", "30000");
  watch(5, "p5", token(2), "30000", 1'100);
  script.folderchanges = {1'200};
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "tell p5: sealed token 2 at 1010",
                                                  "sleep until 1210",
                                                  "tell p5: empty token 3 at 1210"}));
  EXPECT_EQ(lookups, 1);
}

TEST_F(WatchLoop, APeersNewWatchTakesItsWaitingWatchsPlace) {
  watch(5, "p5", "", "30000");
  watch(5, "p5", token(2), "200", 1'100);
  // Asked again before the first wait ends, with no wait: answered now,
  // and the first is never told.
  watch(5, "p5", token(2), "0", 1'200);
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "tell p5: sealed token 2 at 1010",
                                                  "sleep until 1210",
                                                  "tell p5: sealed token 2 at 1210"}));
}

TEST_F(WatchLoop, AWatchOnADescriptorTakenAgainBeforeItsEventsIsAnsweredNeverLost) {
  // From 1100 on, descriptor 5 holds another socket than the one the table
  // holds for it: its connection closed and a new one took the number, and
  // the new one's watch came before libzmq's events of either were read.
  struct takenagainat1100 final : heldsystem {
    using heldsystem::heldsystem;
    ino_t inode(int fd) override {
      if (fd == 5 && script.clock >= 1'100) return 2'005;
      return heldsystem::inode(fd);
    }
  };
  g.system = std::make_unique<takenagainat1100>(script, sevensends);
  watch(5, "p5", "", "30000");
  watch(5, "q5", token(2), "30000", 1'100);
  serveall();
  // Held, its reply would have waited for a change, then been let go with
  // the closed connection, unsent: it is answered at once, and watches again.
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "tell p5: sealed token 2 at 1010",
                                                  "sleep until 1110",
                                                  "tell q5: sealed token 2 at 1110"}));
}

TEST_F(WatchLoop, AWatcherWhoseConnectionIsGoneIsLetGo) {
  // Descriptor 6's connection is gone from 1300 on.
  struct gonefrom1300 final : heldsystem {
    using heldsystem::heldsystem;
    std::optional<tcpcounts> counts(int fd) override {
      if (fd == 6 && script.clock >= 1'300) return std::nullopt;
      return heldsystem::counts(fd);
    }
    std::vector<int> traffic() override {
      return script.clock >= 1'300 ? std::vector<int>{6} : std::vector<int>();
    }
  };
  g.system = std::make_unique<gonefrom1300>(script, sevensends);
  script.governingnews = {1'300};
  bool watching = false;
  script.names["query"] = "a query";
  watch(6, "p6", "", "30000");
  watch(6, "p6", token(2), "500", 1'100);
  arrive(7, {"p7", "", "query"}, 1'200);
  arrive(7, {"p7", "", "late query"}, 1'700);
  // Whether descriptor 6 is marked watching, seen at each send before 1300.
  struct watchingseen final : scriptedservice::environment {
    bool& watching;
    const governor& g;
    watchingseen(scriptedservice& script, bool& watching, const governor& g)
        : environment(script), watching(watching), g(g) {}
    void send(received& request, const std::string& reply) const override {
      if (s->clock < 1'300) watching = g.state.table.at(6).watching;
      environment::send(request, reply);
    }
  };
  const watchingseen env(script, watching, g);
  supervision supervisor;
  supervisor.stoppable = true;
  serve(env, g, gate, supervisor);
  EXPECT_TRUE(watching);
  // Never told at its time-out (1600): nothing was held for it.
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "tell p6: sealed token 2 at 1010",
                                                  "sleep until 1210", "send a query: empty at 1210",
                                                  "sleep until 1710",
                                                  "send late query: empty at 1710"}));
  EXPECT_EQ(heldsocket(g, 6, clocktime{}).socket, ino_t{0});
}

TEST_F(WatchLoop, AWatcherPastItsAnswersToHeartbeatsIsAnsweredAndWatchesAgain) {
  // From 1300 on, descriptor 5 has sent 300 bytes since its watch: more
  // than answers to PINGs.  Still so a heartbeat interval later, its watch
  // is answered then, the same answer and token as at its time-out, so
  // that its requester sends the next; bytes that were its next watch on
  // the way, taken at 1400, are no such thing.
  struct talkativefrom1300 final : heldsystem {
    using heldsystem::heldsystem;
    std::optional<tcpcounts> counts(int fd) override {
      if (fd == 5 && script.clock >= 1'300) return tcpcounts{340, 0};
      return heldsystem::counts(fd);
    }
    std::vector<int> traffic() override {
      return script.clock >= 1'300 ? std::vector<int>{5} : std::vector<int>();
    }
  };
  const struct {
    const char* what;
    bool nextwatch;
    std::vector<std::string> did;
  } cases[] = {
      {"answers and nothing else",
       false,
       {"sleep until 1010", "tell p5: sealed token 2 at 1010", "sleep until 6310",
        "tell p5: sealed token 2 at 6310", "sleep until 9010", "send late: empty at 9010"}},
      {"its next watch on the way",
       true,
       {"sleep until 1010", "tell p5: sealed token 2 at 1010", "sleep until 9010",
        "send late: empty at 9010"}},
  };
  for (const auto& c : cases) {
    again();
    g = heldconnections(script, sevensends);
    g.system = std::make_unique<talkativefrom1300>(script, sevensends);
    script.governingnews = {1'300};
    watch(5, "p5", "", "30000");
    watch(5, "p5", token(2), "30000", 1'100);
    if (c.nextwatch) watch(5, "p5", token(2), "30000", 1'400);
    arrive(7, {"p7", "", "late"}, 9'000);
    serveall();
    EXPECT_EQ(script.did, c.did) << c.what;
    EXPECT_EQ(g.state.table.count(5), 1u) << c.what;
  }
}

TEST_F(WatchLoop, PastTheMostWatchersTheEmptyReplyAndNoToken) {
  watch(-1, "first", "", "30000");
  for (std::size_t i = 0; i < mostwatchers; ++i) {
    watch(-1, "w" + std::to_string(i), token(2), "30000", 1'100);
  }
  watch(-1, "one too many", token(2), "30000", 1'100);
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "tell first: sealed token 2 at 1010",
                                                  "sleep until 1110",
                                                  "tell one too many: empty token none at 1110"}));
  EXPECT_EQ(mostwatchers, 1024u);
}

TEST_F(WatchLoop, AThousandWatchersWaitingWakeTheLoopNoMoreThanNone) {
  // Over ten idle seconds, between a watch told at 1010 and a query at
  // 11,000, the loop looks round only when something is due: never on a
  // timer of its own, never once per watcher.
  const auto idlelooks = [this](std::size_t watchers) {
    again();
    script.lookedat.clear();
    watch(-1, "first", "", "60000");
    for (std::size_t i = 0; i < watchers; ++i) {
      watch(-1, "w" + std::to_string(i), token(2), "60000", 1'100);
    }
    arrive(7, {"p7", "", "late query"}, 11'000);
    serveall();
    std::vector<std::int64_t> idle;
    for (const std::int64_t t : script.lookedat) {
      if (t > 1'100 && t < 11'000) idle.push_back(t);
    }
    return idle;
  };
  // Once: the status line that the first answer changed, held back by its
  // pace of a second.
  const std::vector<std::int64_t> none = idlelooks(0);
  EXPECT_EQ(none, std::vector<std::int64_t>{2'000});
  EXPECT_EQ(idlelooks(1000), none);
  // A folder whose changes the looks do not tell (out of inotify watches)
  // is asked each second while watchers wait, and only then.
  script.foldertold = false;
  EXPECT_EQ(idlelooks(0), none);
  EXPECT_EQ(idlelooks(1000), (std::vector<std::int64_t>{2'000, 2'100, 3'100, 4'100, 5'100,
                                                         6'100, 7'100, 8'100, 9'100, 10'100}));
}

TEST_F(WatchLoop, AMalformedTimeOutIsOutsideTheExchange) {
  watch(5, "p5", "", "soon");
  arrive(7, {"p7", "", "watch", key.der, "", "10"});
  serveall();
  EXPECT_EQ(script.did[1], "send watch: empty at 1010");
  EXPECT_EQ(script.did[3], "tell p7: sealed token 2 at 1020");
}

}  // namespace
