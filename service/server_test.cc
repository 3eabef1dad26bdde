#include "service/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/frames_fixture.h"
#include "service/requester_keys_fixture.h"

namespace {

clocktime at(std::int64_t ms) { return clocktime(milliseconds(ms)); }

std::int64_t msof(clocktime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The loop's system as a script sets it: the messages waiting on one
// socket, each from a descriptor; a clock that moves only when the loop
// sleeps; and what the loop did, in order.
struct scriptedloop {
  std::deque<std::pair<int, message>> waiting;
  std::int64_t clock = 1'000;
  std::vector<std::string> did;  // "sleep until N", "send REQUEST: REPLY at N"
  std::map<std::string, std::string> names;  // of requests, shown for their bytes

  requestsystem calls() {
    requestsystem s;
    s.sockets = 1;
    s.take = [this](std::size_t, received& request, int& fd) {
      if (waiting.empty()) return false;
      fd = waiting.front().first;
      request.frames = std::move(waiting.front().second);
      waiting.pop_front();
      // The routing id before the frames from the wire is the socket's own.
      for (std::size_t i = 1; i < request.frames.size(); ++i) {
        request.wirebytes += wireframebytes(request.frames[i].size(), false);
      }
      return true;
    };
    s.send = [this](received& request, const std::string& reply) {
      const std::string asked = request.frames.size() > request.shape.envelope
                                    ? request.frames[request.shape.envelope].to_string()
                                    : "";
      const auto named = names.find(asked);
      did.push_back("send " + (named != names.end() ? named->second : asked) + ": " +
                    (reply.empty() ? "empty" : "sealed") + " at " + std::to_string(clock));
    };
    s.now = [this] { return at(clock); };
    s.sleepuntil = [this](clocktime until) {
      did.push_back("sleep until " + std::to_string(msof(until)));
      clock = msof(until);
    };
    s.lookup = [] {
      lookupoutcome found;
      found.why = reason{};
      found.bytes = "SERIAL 1\n";
      return found;
    };
    return s;
  }
};

// A governor over a scripted table of connections: descriptors 5 and 6
// from one host, 7 from another, and 10 to 15 from a third; those it
// dropped.
std::vector<int> dropped;
governor heldconnections() {
  static const std::map<int, std::string> peers = {
      {5, "10.0.0.1"},  {6, "10.0.0.1"},  {7, "10.0.0.2"},  {10, "10.0.0.3"},
      {11, "10.0.0.3"}, {12, "10.0.0.3"}, {13, "10.0.0.3"}, {14, "10.0.0.3"},
      {15, "10.0.0.3"}};
  dropped.clear();
  governor g;
  g.system.inode = [](int fd) -> ino_t { return peers.count(fd) ? 1000 + fd : 0; };
  g.system.address = [](int fd) { return peers.count(fd) ? peers.at(fd) : ""; };
  g.system.counts = [](int) { return std::optional<tcpcounts>(tcpcounts{40, 0}); };
  g.system.watch = [](int) {};
  g.system.traffic = [] { return std::vector<int>(); };
  g.system.drop = [](int fd, ino_t) { dropped.push_back(fd); };
  g.system.releasememory = [] {};
  std::vector<connectionevent> accepts;
  for (const auto& [fd, address] : peers) accepts.push_back({true, fd});
  governstep(g.state, accepts, clocknow(), g.system);
  return g;
}

admission everyoneanswered() {
  foldersystem empty;
  empty.list = [](const std::string&) { return folderlisting{}; };
  empty.read = [](const std::string&, const std::string&, std::string& why) {
    why = "not there";
    return std::optional<std::string>();
  };
  empty.changed = [](clocktime) { return false; };
  return admission{readrequesters("/requesters", empty), {}};
}

class RequestLoop : public Frames {
 protected:
  scriptedloop script;
  governor g = heldconnections();
  admission gate = everyoneanswered();
  servicestatus status;

  void arrive(int fd, const std::vector<std::string>& parts) {
    script.waiting.emplace_back(fd, framesof(parts));
  }

  // Takes what waits, then answers everything taken.
  void serveall() {
    const requestsystem system = script.calls();
    std::vector<received> refused;
    takewaiting(system, waiting, refused, g);
    for (received& request : refused) system.send(request, std::string());
    while (!waiting.turns.empty()) {
      if (answernext(system, waiting, g, gate, status)) ++status.answered;
    }
  }

  waitingrequests waiting;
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
  for (const char* request : {"r1", "r2", "r3", "r4", "r5", "r6"}) arrive(5, {"p5", "", request});
  serveall();
  const std::vector<std::string> expected = {
      // The fifth and sixth, past the peer's share, at once and unpaused.
      "send r5: empty at 1000", "send r6: empty at 1000",
      "sleep until 1010",       "send r1: empty at 1010",
      "sleep until 1020",       "send r2: empty at 1020",
      "sleep until 1030",       "send r3: empty at 1030",
      "sleep until 1040",       "send r4: empty at 1040",
  };
  EXPECT_EQ(script.did, expected);
}

TEST_F(RequestLoop, EachReplyLeaves10MsAfterItsRequestIsHandled) {
  const requesterkeyfiles key = newrequesterkey();
  script.names[key.der] = "a key";
  const struct {
    const char* what;
    std::vector<std::string> frames;
    std::vector<std::string> did;
  } cases[] = {
      {"a key: its sealed serial",
       {"p5", "", key.der},
       {"sleep until 1010", "send a key: sealed at 1010"}},
      {"not a key: the empty reply", {"p5", "", "not a key"}, {"sleep until 1010", "send not a key: empty at 1010"}},
      {"two frames after the envelope: the empty reply",
       {"p5", "", "one", "two"},
       {"sleep until 1010", "send one: empty at 1010"}},
      {"no envelope: no reply at all", {"p5", "no envelope"}, {}},
  };
  for (const auto& c : cases) {
    script.did.clear();
    script.clock = 1'000;
    arrive(5, c.frames);
    serveall();
    EXPECT_EQ(script.did, c.did) << c.what;
  }
  EXPECT_EQ(status.answered, 1u);
  EXPECT_EQ(status.lastfound.has_value(), true);
}

TEST_F(RequestLoop, AGoverningPassDueWithinThePauseIsTakenWhenItIsDue) {
  const requesterkeyfiles key = newrequesterkey();
  script.names[key.der] = "a key";
  const struct {
    const char* what;
    std::int64_t nextpass;
    std::vector<std::string> did;
    bool passed;
  } cases[] = {
      {"due within the pause: taken then",
       1'004,
       {"sleep until 1004", "sleep until 1010", "send a key: sealed at 1010"},
       true},
      {"due already: taken at once", 990, {"sleep until 1010", "send a key: sealed at 1010"}, true},
      {"due as the reply leaves: left for the wait",
       1'010,
       {"sleep until 1010", "send a key: sealed at 1010"},
       false},
  };
  for (const auto& c : cases) {
    script.did.clear();
    script.clock = 1'000;
    g.state.nextpass = at(c.nextpass);
    arrive(5, {"p5", "", key.der});
    serveall();
    EXPECT_EQ(script.did, c.did) << c.what;
    // A pass sets the next one from the real clock, far past the script's.
    EXPECT_EQ(g.state.nextpass != at(c.nextpass), c.passed) << c.what;
  }
}

TEST_F(RequestLoop, ARequesterNotAllowedGetsTheEmptyReplyAndIsCounted) {
  const requesterkeyfiles alice = newrequesterkey(), bob = newrequesterkey();
  foldersystem folder;
  folder.list = [](const std::string&) { return folderlisting{{"alice.pem"}, ""}; };
  folder.read = [&alice](const std::string&, const std::string&, std::string&) {
    return std::optional<std::string>(alice.pem);
  };
  folder.changed = [](clocktime) { return false; };
  gate = admission{readrequesters("/requesters", folder), {}};
  script.names = {{alice.der, "alice"}, {bob.der, "bob"}};
  arrive(5, {"p5", "", alice.der});
  arrive(7, {"p7", "", bob.der});
  serveall();
  ASSERT_EQ(script.did.size(), 4u);
  EXPECT_EQ(script.did[1], "send alice: sealed at 1010");
  EXPECT_EQ(script.did[3], "send bob: empty at 1020");
  EXPECT_EQ(status.answered, 1u);
  EXPECT_EQ(status.refused, 1u);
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
  arrive(10, behindhops(20'000, key.der));
  serveall();
  EXPECT_EQ(script.did, std::vector<std::string>());
  // Within the bound with the handshake before it, answered.
  arrive(5, behindhops(6'000, key.der));
  serveall();
  EXPECT_EQ(script.did, (std::vector<std::string>{"sleep until 1010",
                                                  "send a key: sealed at 1010"}));
}

// Two bound ROUTER sockets served as the service serves its ports, over
// loopback, by a loop on its own thread that no supervisor watches; it
// ends when the context is shut down under it.
struct servedports {
  zmq::context_t context;
  zmq::socket_t first{context, zmq::socket_type::router};
  zmq::socket_t second{context, zmq::socket_type::router};
  governor g = governconnections();
  admission gate = everyoneanswered();
  std::thread loop;

  servedports() {
    for (zmq::socket_t* socket : {&first, &second}) {
      limitrequests(*socket);
      watchconnections(g, context, *socket, handshakebytes);
      socket->bind("tcp://127.0.0.1:*");
    }
    loop = std::thread([this] { serve(servicesockets{&first, &second}, g, gate); });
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

// The service's own lookup with no descriptor left to open the mount
// table with: the request fails, the process goes on.
void lookupwithoutdescriptors() {
  requestsystem system;
  system.lookup = [] { return lookuptagged(realmounttable, realsysroot); };
  servicestatus status;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) exit(3);
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) exit(3);
  const std::string serial = findusbserial(system, status);
  // Back for what runs at exit (a leak checker opens files).
  limit.rlim_cur = soft;
  setrlimit(RLIMIT_NOFILE, &limit);
  exit(serial == "error" ? 0 : 2);
}

TEST(FindUsbSerial, LackOfDescriptorsFailsTheRequestOnly) {
  EXPECT_EXIT(lookupwithoutdescriptors(), ::testing::ExitedWithCode(0),
              "setmntent: Too many open files");
}

// A mount table that cannot be opened for another reason ends the process
// with status 1, its line written.
TEST(FindUsbSerial, AMountTableThatCannotBeOpenedEndsTheProcess) {
  requestsystem system;
  system.lookup = [] { return lookuptagged("/nonexistent/mounts", "/sys"); };
  servicestatus status;
  EXPECT_EXIT(findusbserial(system, status), ::testing::ExitedWithCode(1),
              "setmntent: No such file or directory");
}

}  // namespace
