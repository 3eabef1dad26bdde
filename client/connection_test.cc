// The library's own ZMTP connection against libzmq's REP and ROUTER
// sockets, NULL and CURVE: several exchanges on one connection, the
// client's long-term key as libzmq's server sees it (its ZAP request), and
// libzmq's heartbeats answered while a reply is awaited.
#include "client/connection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>
#include <zmq.hpp>

namespace {

using namespace std::chrono_literals;

// Turns a wait into the absolute deadline that the connection's functions take; each call starts a
// fresh budget from that moment.
deadline in(std::chrono::milliseconds wait) { return boottime::now() + wait; }

// Takes a 32-byte key: four bytes become five characters, so 32 give 40, and the terminating zero
// that zmq_z85_encode adds fills the 41st place.
std::string z85(const std::string& key) {
  char text[41];
  zmq_z85_encode(text, reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  return std::string(text, 40);
}

std::string port(zmq::socket_t& socket) {
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  return endpoint.substr(endpoint.rfind(':') + 1);
}

// A libzmq server answering every request by echoing it back reversed,
// after `delay`, until it is dropped.
struct libzmqserver {
  // Declared before the socket, which is built on it: members are made in this order and destroyed
  // in the reverse one, so the socket is closed before its context ends.
  zmq::context_t context{1};
  zmq::socket_t socket;
  // Set by the thread that drops the server and read by the loop in the server's own thread, hence
  // atomic.
  std::atomic<bool> done{false};
  std::thread thread;
  int port = 0;

  // An empty `curvesecret` leaves the socket on NULL; otherwise it is the raw 32-byte secret key,
  // not its Z85 text.
  libzmqserver(zmq::socket_type type, const std::string& curvesecret,
               std::chrono::milliseconds delay = 0ms, int heartbeatms = 0)
      : socket(context, type) {
    // Replies not yet sent are dropped at close, so ending the context does not wait for a client
    // that has gone.
    socket.set(zmq::sockopt::linger, 0);
    if (!curvesecret.empty()) {
      socket.set(zmq::sockopt::curve_server, true);
      socket.set(zmq::sockopt::curve_secretkey, curvesecret);
    }
    if (heartbeatms > 0) {
      // These options are set before bind, since libzmq applies them to later binds only. With 50
      // ms the time-out is 250 ms.
      socket.set(zmq::sockopt::heartbeat_ivl, heartbeatms);
      socket.set(zmq::sockopt::heartbeat_timeout, 5 * heartbeatms);
    }
    socket.bind("tcp://127.0.0.1:*");
    // The member `port` hides the function of that name here, so the function needs the leading
    // `::`.
    port = std::stoi(::port(socket));
    const bool router = type == zmq::socket_type::router;
    // From here until the join only this thread touches the socket, because libzmq's sockets may
    // not be used by two threads at once.
    thread = std::thread([this, router, delay] {
      zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
      while (!done) {
        // The 20 ms wait bounds how long an idle loop takes to notice `done`; a blocking receive
        // would leave the destructor waiting in its join.
        if (zmq::poll(&item, 1, 20ms) == 0) continue;
        std::vector<zmq::message_t> parts;
        zmq::message_t part;
        do {
          (void)socket.recv(part);
          // The message is moved into the vector, so whether more parts follow is asked of the
          // stored one; `part` is filled again by the next receive.
          parts.emplace_back(std::move(part));
        } while (parts.back().more());
        // Only this thread sleeps. libzmq's I/O thread goes on sending heartbeats meanwhile, which
        // the heartbeat test depends on.
        std::this_thread::sleep_for(delay);
        std::string body = parts.back().to_string();
        std::reverse(body.begin(), body.end());
        // ROUTER: the routing id and the empty delimiter go back before it.
        for (std::size_t i = 0; router && i + 1 < parts.size(); ++i) {
          // With ROUTER the parts are the id, "" and "abc": the first two go back unchanged, then
          // "cba". REP strips the envelope itself and restores it on sending, so nothing is sent
          // here for it.
          socket.send(parts[i], zmq::send_flags::sndmore);
        }
        socket.send(zmq::buffer(body));
      }
    });
  }
  ~libzmqserver() {
    // The thread uses the socket and `done`, so it is stopped and joined before any member is
    // destroyed.
    done = true;
    thread.join();
  }
};

// The CURVE server's ZAP handler: the client keys it was asked about.
struct zaphandler {
  // ZAP requests travel over inproc, which joins sockets of one context only, so this must be the
  // context of the server socket under test.
  zmq::context_t& context;
  zmq::socket_t socket{context, zmq::socket_type::rep};
  std::vector<std::string> clientkeys;
  // Guards `clientkeys`, which the handler's thread fills while the test may read it.
  std::mutex held;
  std::atomic<bool> done{false};
  std::thread thread;
  explicit zaphandler(zmq::context_t& c) : context(c) {
    // The endpoint's name is fixed by ZAP; libzmq looks for its handler there.
    socket.bind("inproc://zeromq.zap.01");
    thread = std::thread([this] {
      zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
      while (!done) {
        if (zmq::poll(&item, 1, 20ms) == 0) continue;
        std::vector<std::string> frames;
        zmq::message_t part;
        do {
          (void)socket.recv(part);
          frames.push_back(part.to_string());
        } while (part.more());
        // version, request id, domain, address, identity, mechanism, key
        if (frames.size() >= 7 && frames[5] == "CURVE") {
          // The lock is held for the push alone. The key arrives as 32 raw bytes, in the seventh
          // frame, which the size test above has made sure of.
          const std::lock_guard<std::mutex> lock(held);
          clientkeys.push_back(frames[6]);
        }
        // The request id is echoed so that libzmq can match the answer to its question; 200 lets
        // the client in, and the fifth frame is the user id that a message later reports as
        // "User-Id".
        const std::string reply[] = {"1.0", frames.size() > 1 ? frames[1] : "", "200", "OK",
                                     "the client", ""};
        for (std::size_t i = 0; i < 6; ++i) {
          socket.send(zmq::buffer(reply[i]), i < 5 ? zmq::send_flags::sndmore
                                                   : zmq::send_flags::none);
        }
      }
    });
  }
  ~zaphandler() {
    done = true;
    thread.join();
  }
};

// The secret key is the bytes 1 to 32 and the public one is computed from it, so the client has
// the same identity in every run.
curvekeys fixedkeys(const std::string& serverpublic) {
  EXPECT_GE(sodium_init(), 0);
  curvekeys keys;
  keys.serverkey = serverpublic;
  keys.publickey = std::string(32, '\0');
  keys.secretkey = std::string(32, '\0');
  for (int i = 0; i < 32; ++i) keys.secretkey[i] = static_cast<char>(i + 1);
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(keys.publickey.data()),
                         reinterpret_cast<const unsigned char*>(keys.secretkey.data()));
  return keys;
}

struct serverkeypair {
  std::string publickey, secretkey;  // 32 bytes each
  serverkeypair() {
    const auto pair = newcurvekeypair();
    publickey = pair->first;
    secretkey = pair->second;
  }
};

// Runs each socket type under each mechanism with a new server and connection, then makes three
// exchanges on that one connection, so state left over from one exchange would show in the next.
TEST(Connection, SeveralExchangesOnOneConnectionWithLibzmqsSockets) {
  const serverkeypair server;
  const struct {
    const char* what;
    zmq::socket_type type;
    bool curve;
  } cases[] = {
      {"REP, NULL", zmq::socket_type::rep, false},
      {"ROUTER, NULL", zmq::socket_type::router, false},
      {"REP, CURVE", zmq::socket_type::rep, true},
      {"ROUTER, CURVE", zmq::socket_type::router, true},
  };
  for (const auto& c : cases) {
    libzmqserver peer(c.type, c.curve ? server.secretkey : "");
    connection link;
    const std::optional<curvekeys> keys =
        c.curve ? std::optional(fixedkeys(server.publickey)) : std::nullopt;
    const linkresult opened = openconnection(link, "127.0.0.1", peer.port, in(2s), keys);
    ASSERT_EQ(opened.state, linkstate::ready) << c.what << ": " << opened.why;
    // The requests cover an ordinary body, an empty one, and one of 302 bytes, which is above the
    // 255 that a short frame's one-byte size can hold.
    for (const std::string& request : {std::string("abc"), std::string(), std::string(300, 'x') + "yz"}) {
      std::vector<std::string> frames;
      const linkresult r = exchangeon(link, request, in(2s), 5000, frames);
      ASSERT_EQ(r.state, linkstate::ready) << c.what << ": " << r.why;
      std::string reversed(request.rbegin(), request.rend());
      EXPECT_EQ(frames, (std::vector<std::string>{"", reversed})) << c.what;
    }
  }
}

TEST(Connection, LibzmqsCurveServerSeesTheClientsLongTermKey) {
  const serverkeypair server;
  zmq::context_t context(1);
  // Bound before the server socket takes connections, so the handler is there when the first
  // handshake asks.
  zaphandler zap(context);
  zmq::socket_t socket(context, zmq::socket_type::rep);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::curve_server, true);
  socket.set(zmq::sockopt::curve_secretkey, server.secretkey);
  socket.set(zmq::sockopt::zap_domain, "sealed-serial");
  socket.bind("tcp://127.0.0.1:*");
  const curvekeys keys = fixedkeys(server.publickey);
  connection link;
  const linkresult opened =
      openconnection(link, "127.0.0.1", std::stoi(port(socket)), in(2s), keys);
  ASSERT_EQ(opened.state, linkstate::ready) << opened.why;
  // exchangeon keeps the test's own thread until the reply is in, so the REP socket has to be
  // served from another one.
  std::thread answering([&] {
    zmq::message_t request;
    if (socket.recv(request)) {
      // What libzmq's server tells of the peer: the ZAP handler's user id.
      socket.send(zmq::buffer(std::string(request.gets("User-Id"))));
    }
  });
  std::vector<std::string> frames;
  const linkresult r = exchangeon(link, "who", in(2s), 5000, frames);
  // Joined before the assertion below: a failed ASSERT returns at once, and destroying a thread
  // still joinable ends the program.
  answering.join();
  ASSERT_EQ(r.state, linkstate::ready) << r.why;
  EXPECT_EQ(frames, (std::vector<std::string>{"", "the client"}));
  // The handler's thread is still running here, so its list is read under the lock.
  const std::lock_guard<std::mutex> lock(zap.held);
  ASSERT_EQ(zap.clientkeys.size(), 1u);
  EXPECT_EQ(z85(zap.clientkeys[0]), z85(keys.publickey));
}

// The reply comes after 1000 ms, four times the 250 ms heartbeat time-out, so the exchange can
// succeed only if PONGs go out while it waits.
TEST(Connection, LibzmqsHeartbeatsAreAnsweredWhileTheReplyIsAwaited) {
  const serverkeypair server;
  for (const bool curve : {false, true}) {
    // PINGs every 50 ms, the connection dropped after 250 ms without a
    // PONG, the reply after 1 s.
    libzmqserver peer(zmq::socket_type::rep, curve ? server.secretkey : "", 1000ms, 50);
    connection link;
    const std::optional<curvekeys> keys =
        curve ? std::optional(fixedkeys(server.publickey)) : std::nullopt;
    ASSERT_EQ(openconnection(link, "127.0.0.1", peer.port, in(2s), keys).state, linkstate::ready);
    std::vector<std::string> frames;
    const linkresult r = exchangeon(link, "ping", in(5s), 5000, frames);
    EXPECT_EQ(r.state, linkstate::ready) << curve << ": " << r.why;
    EXPECT_EQ(frames, (std::vector<std::string>{"", "gnip"})) << curve;
    // The PINGs count against the exchange's bound: 20 of them pass a bound
    // of 100.
    libzmqserver slow(zmq::socket_type::rep, curve ? server.secretkey : "", 1000ms, 50);
    ASSERT_EQ(openconnection(link, "127.0.0.1", slow.port, in(2s), keys).state, linkstate::ready);
    // The reply alone would fit in 100 bytes. Under NULL its two frames take 2 + 6 = 8; under
    // CURVE they take 35 + 39 = 74. It is the PINGs that pass the bound.
    EXPECT_EQ(exchangeon(link, "ping", in(5s), 100, frames).state, linkstate::toolong) << curve;
  }
}

TEST(Connection, NothingListeningIsRefusedOverIpv4AndIpv6) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    connection link;
    // The test counts on nothing listening on port 1 of the loopback addresses.
    EXPECT_EQ(openconnection(link, address, 1, in(1s), std::nullopt).state, linkstate::refused)
        << address;
  }
  zmq::context_t context(1);
  zmq::socket_t socket(context, zmq::socket_type::rep);
  // libzmq's sockets are IPv4 only by default, so this must precede the bind to ::1.
  socket.set(zmq::sockopt::ipv6, true);
  socket.set(zmq::sockopt::linger, 0);
  socket.bind("tcp://[::1]:*");
  connection link;
  const linkresult opened = openconnection(link, "::1", std::stoi(port(socket)), in(2s), std::nullopt);
  // A success on ::1 shows that the refusal above came from the port and not from the form of the
  // address.
  EXPECT_EQ(opened.state, linkstate::ready) << opened.why;
}

}  // namespace
