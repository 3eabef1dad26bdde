// libsealedserial against servers that misbehave, raw TCP peers speaking
// ZMTP (or not) by hand: a reply that never ends, a peer that is no CURVE
// server when the query pins one; and a host that handles signals or has
// few descriptors left.  What the library promises its host holds: memory
// bounded, the time-out kept, signals the host's, no abort.
#include <sealed-serial/sealed_serial.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <zmq.hpp>

#include "client/loopbacklistener_fixture.h"
#include "client/scriptedpeer_fixture.h"

namespace {

using namespace std::chrono_literals;

// What a raw peer does with one accepted connection; `stopping` tells it
// to end.
using conversation = std::function<void(int fd, const std::atomic<bool>& stopping)>;

// A TCP peer on a loopback port of its own, taking connections one after
// another (libzmq reconnects) and running its conversation on each.
struct rawpeer {
  int listenfd = -1;
  std::string endpoint;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::thread thread;

  // Returns once its thread runs: a thread still starting holds the
  // allocator's locks (the sanitizers' above all), and a child forked then
  // would find them held for ever.
  explicit rawpeer(conversation talk) {
    const loopbacklistener listener = listenonloopback(16);
    listenfd = listener.fd;
    endpoint = listener.endpoint();
    thread = std::thread([this, talk] {
      running = true;
      while (!stopping) {
        pollfd item{listenfd, POLLIN, 0};
        if (poll(&item, 1, 20) <= 0) continue;
        const int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        hold(fd);
        talk(fd, stopping);
        hold(-1);
        close(fd);
      }
    });
    while (!running) std::this_thread::sleep_for(1ms);
  }
  // The connection being talked on, shut down at the end: a conversation
  // blocked sending to a requester that stopped reading would otherwise
  // keep the peer from ending.
  std::mutex held;
  int talking = -1;
  void hold(int fd) {
    const std::lock_guard<std::mutex> lock(held);
    talking = fd;
  }
  ~rawpeer() {
    stopping = true;
    {
      const std::lock_guard<std::mutex> lock(held);
      if (talking >= 0) shutdown(talking, SHUT_RDWR);
    }
    thread.join();
    close(listenfd);
  }
};

bool sendall(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what comes for `wait`, or until the peer closes; false once closed.
bool readfor(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd item{fd, POLLIN, 0};
    if (poll(&item, 1, 10) <= 0) continue;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return false;
  }
  return true;
}

// A ZMTP 3.0 greeting offering `mechanism`.
std::string greeting(const std::string& mechanism, bool server) {
  std::string g = "\xff" + std::string(8, '\0') + std::string("\x7f\x03\x00", 3);
  g += mechanism + std::string(20 - mechanism.size(), '\0');
  g += server ? '\1' : '\0';
  return g + std::string(31, '\0');
}

// A NULL READY command of a REP socket.
std::string readyofrep() {
  const std::string body = std::string("\x05READY\x0bSocket-Type") + std::string("\0\0\0\3", 4) +
                           "REP";
  return std::string("\x04") + static_cast<char>(body.size()) + body;
}

// A frame with the MORE flag: short up to 255 bytes, long beyond.
std::string moreframe(std::size_t size) {
  if (size <= 255) return std::string("\x01") + static_cast<char>(size) + std::string(size, 'x');
  std::string frame = "\x03";
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  return frame + std::string(size, 'x');
}

// A REP peer by hand that, once asked, answers with one message whose
// frames never end: the envelope's empty frame, then frames of `framesize`
// bytes, the MORE flag always set.
conversation endlessreply(std::size_t framesize) {
  return [framesize](int fd, const std::atomic<bool>& stopping) {
    if (!sendall(fd, greeting("NULL", true) + readyofrep())) return;
    if (!readfor(fd, 100ms)) return;  // the greeting, READY and the request
    if (!sendall(fd, moreframe(0))) return;
    std::string batch;
    while (batch.size() < 64 * 1024) batch += moreframe(framesize);
    while (!stopping && sendall(fd, batch)) {
    }
  };
}

// Exactly `size` bytes, or false when the peer closes or 2 s pass.
bool readexactly(int fd, std::size_t size, std::string& bytes) {
  bytes.assign(size, '\0');
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (std::size_t got = 0; got < size;) {
    pollfd item{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > until) return false;
    if (poll(&item, 1, 10) <= 0) continue;
    const ssize_t n = recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One ZMTP frame's body; false when it does not come whole.
bool readframe(int fd, std::string& body) {
  std::string header;
  if (!readexactly(fd, 2, header)) return false;
  std::size_t size = static_cast<unsigned char>(header[1]);
  if (header[0] & 2) {  // a long frame: eight bytes of size, the first read
    std::string rest;
    if (!readexactly(fd, 7, rest)) return false;
    for (const char c : rest) size = size << 8 | static_cast<unsigned char>(c);
  }
  return readexactly(fd, size, body);
}

std::string commandframe(const std::string& body) {
  if (body.size() <= 255) return std::string("\x04") + static_cast<char>(body.size()) + body;
  std::string frame = "\x06";
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((body.size() >> shift) & 0xff);
  return frame + body;
}

// crypto_box of `plain` under the nonce `prefix` + `suffix`, as CurveZMQ
// writes its boxes (the MAC, then the ciphertext).
std::string box(const std::string& plain, const std::string& prefix, const std::string& suffix,
                const unsigned char* precomputed) {
  const std::string nonce = prefix + suffix;
  std::string sealed(plain.size() + crypto_box_MACBYTES, '\0');
  crypto_box_easy_afternm(reinterpret_cast<unsigned char*>(sealed.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          reinterpret_cast<const unsigned char*>(nonce.data()), precomputed);
  return sealed;
}

std::string shortnonce(std::uint64_t n) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((n >> shift) & 0xff);
  return bytes;
}

// A CURVE server by hand holding the secret key `secret` (its 32 bytes),
// which proves itself as the real one does and then answers with a message
// whose frames never end: the envelope's empty frame, then empty frames,
// each in its own MESSAGE box, the MORE flag always set.  What a service
// whose key was taken could send on port 7903.
conversation curveendlessreply(const std::string& secret) {
  return [secret](int fd, const std::atomic<bool>& stopping) {
    const auto* s = reinterpret_cast<const unsigned char*>(secret.data());
    std::string greetingin, hello, initiate;
    if (!sendall(fd, greeting("CURVE", true)) || !readexactly(fd, 64, greetingin) ||
        !readframe(fd, hello) || hello.size() != 200) {
      return;
    }
    const auto* clienttransient = reinterpret_cast<const unsigned char*>(hello.data() + 80);
    unsigned char transientpublic[32], transientsecret[32], welcomekey[32], sessionkey[32];
    crypto_box_keypair(transientpublic, transientsecret);
    if (crypto_box_beforenm(welcomekey, clienttransient, s) != 0 ||
        crypto_box_beforenm(sessionkey, clienttransient, transientsecret) != 0) {
      return;
    }
    std::string longnonce(16, '\0');
    randombytes_buf(longnonce.data(), longnonce.size());
    const std::string cookie(96, '\x5a');
    const std::string welcome =
        "\x07WELCOME" + longnonce +
        box(std::string(reinterpret_cast<char*>(transientpublic), 32) + cookie, "WELCOME-",
            longnonce, welcomekey);
    if (!sendall(fd, commandframe(welcome)) || !readframe(fd, initiate)) return;
    std::uint64_t nonce = 1;
    const std::string metadata = std::string("\x0bSocket-Type") + std::string("\0\0\0\3", 4) + "REP";
    const std::string ready = "\x05READY" + shortnonce(nonce) +
                              box(metadata, "CurveZMQREADY---", shortnonce(nonce), sessionkey);
    if (!sendall(fd, commandframe(ready)) || !readfor(fd, 100ms)) return;  // the request
    while (!stopping) {
      std::string batch;
      while (batch.size() < 64 * 1024) {
        ++nonce;
        batch += commandframe("\x07MESSAGE" + shortnonce(nonce) +
                              box(std::string("\x01"), "CurveZMQMESSAGES", shortnonce(nonce),
                                  sessionkey));
      }
      if (!sendall(fd, batch)) return;
    }
  };
}

// A REP peer by hand that takes the request and never answers.
conversation silent() {
  return [](int fd, const std::atomic<bool>& stopping) {
    if (!sendall(fd, greeting("NULL", true) + readyofrep())) return;
    while (!stopping && readfor(fd, 50ms)) {
    }
  };
}

// One key for every case: making one takes long.
const sealed_serial_key* testkey() {
  static sealed_serial_key* key = sealed_serial_key_new();
  return key;
}

sealed_serial_outcome query(const std::string& endpoint, const char* pin, int timeoutms,
                            std::string* detail = nullptr) {
  sealed_serial_result* result = nullptr;
  const sealed_serial_outcome outcome =
      sealed_serial_query(endpoint.c_str(), testkey(), pin, pin ? 40 : 0, timeoutms, &result);
  if (detail != nullptr) *detail = sealed_serial_result_detail(result);
  sealed_serial_result_free(result);
  return outcome;
}

// What a query run in a child process of its own came to: its outcome
// (the exit status), the child's peak resident memory, the query's time.
struct childrun {
  int status = -1;
  long peakkib = 0;
  std::chrono::milliseconds took{0};
};

// Runs `run` in a child process.  A fork taken while another thread of
// this process allocates leaves the child's allocator locked (seen under
// AddressSanitizer): a peer that talks with a query is made in the child.
childrun inchild(const std::function<int()> run) {
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(run());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  childrun c;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c.peakkib = usage.ru_maxrss;
  c.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  return c;
}

TEST(Hostile, AReplyThatNeverEndsIsBadReplyWithTheMemoryOfAnIdleQuery) {
  ASSERT_NE(testkey(), nullptr);
  constexpr int timeoutms = 5000;
  // What a query that waits for nothing costs the process: the floor.
  const childrun idle = inchild([] {
    rawpeer quiet(silent());
    return query(quiet.endpoint, nullptr, 300);
  });
  ASSERT_EQ(idle.status, SEALED_SERIAL_NOANSWER);
  const struct {
    const char* what;
    std::size_t framesize;
  } cases[] = {{"empty frames", 0}, {"4000-byte frames", 4000}};
  for (const auto& c : cases) {
    const childrun run = inchild([&] {
      rawpeer endless(endlessreply(c.framesize));
      return query(endless.endpoint, nullptr, timeoutms);
    });
    EXPECT_EQ(run.status, SEALED_SERIAL_BADREPLY) << c.what;
    // Unbounded, the process grew by hundreds of MiB a second.
    EXPECT_LT(run.peakkib - idle.peakkib, 8 * 1024) << c.what;
    EXPECT_LT(run.took, std::chrono::milliseconds(timeoutms) + 1s) << c.what;
    std::printf("%s: peak %ld KiB, idle query %ld KiB, %lld ms\n", c.what, run.peakkib,
                idle.peakkib, static_cast<long long>(run.took.count()));
  }
}

TEST(Hostile, OnThePinnedPortTooAReplyThatNeverEndsIsBadReply) {
  ASSERT_NE(testkey(), nullptr);
  ASSERT_GE(sodium_init(), 0);
  char publickey[41], secretkey[41];
  ASSERT_EQ(zmq_curve_keypair(publickey, secretkey), 0);
  std::string secret(32, '\0');
  ASSERT_NE(zmq_z85_decode(reinterpret_cast<std::uint8_t*>(secret.data()), secretkey), nullptr);
  constexpr int timeoutms = 5000;
  const childrun idle = inchild([&] { return query("tcp://127.0.0.1:1", publickey, 300); });
  ASSERT_EQ(idle.status, SEALED_SERIAL_NOANSWER);
  const childrun run = inchild([&] {
    rawpeer endless(curveendlessreply(secret));
    return query(endless.endpoint, publickey, timeoutms);
  });
  EXPECT_EQ(run.status, SEALED_SERIAL_BADREPLY);
  EXPECT_LT(run.peakkib - idle.peakkib, 8 * 1024);
  EXPECT_LT(run.took, std::chrono::milliseconds(timeoutms) + 1s);
  std::printf("pinned: peak %ld KiB, idle query %ld KiB, %lld ms\n", run.peakkib, idle.peakkib,
              static_cast<long long>(run.took.count()));
}

std::atomic<int> handled{0};
void countsignal(int) { ++handled; }

TEST(Hostile, SignalsTheHostHandlesInterruptNothing) {
  ASSERT_NE(testkey(), nullptr);
  const struct {
    const char* what;
    int signal;
    int flags;
  } cases[] = {
      {"SIGALRM, restarting (as Python installs them)", SIGALRM, SA_RESTART},
      {"SIGALRM, not restarting", SIGALRM, 0},
      {"SIGCHLD, restarting", SIGCHLD, SA_RESTART},
  };
  for (const auto& c : cases) {
    // A service that takes a second to answer.
    peer slow(sealing("SLOW\n"), 1s);
    struct sigaction action{}, before{};
    action.sa_handler = countsignal;
    action.sa_flags = c.flags;
    sigemptyset(&action.sa_mask);
    sigaction(c.signal, &action, &before);
    handled = 0;
    std::atomic<bool> asked{false};
    const pthread_t asking = pthread_self();
    std::thread signalling([&] {
      while (!asked) {
        pthread_kill(asking, c.signal);
        std::this_thread::sleep_for(100ms);
      }
    });
    sealed_serial_result* result = nullptr;
    const sealed_serial_outcome outcome =
        sealed_serial_query(slow.endpoint.c_str(), testkey(), nullptr, 0, 5000, &result);
    asked = true;
    signalling.join();
    sigaction(c.signal, &before, nullptr);
    EXPECT_EQ(outcome, SEALED_SERIAL_SERIAL) << c.what << ": "
                                             << sealed_serial_result_detail(result);
    std::size_t size = 0;
    const unsigned char* serial = sealed_serial_result_serial(result, &size);
    EXPECT_EQ(serial ? std::string(reinterpret_cast<const char*>(serial), size) : "", "SLOW")
        << c.what;
    sealed_serial_result_free(result);
    EXPECT_GE(handled, 5) << c.what;
  }
}

// The descriptors this process holds, by number; empty when the folder
// that lists them cannot be opened.  Listing takes a descriptor of its
// own: under a lowered limit, call it only once the limit is raised again.
std::vector<int> descriptorsheld() {
  std::vector<int> held;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return held;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') held.push_back(std::atoi(entry->d_name));
  }
  const int own = dirfd(folder);
  held.erase(std::remove(held.begin(), held.end(), own), held.end());
  closedir(folder);
  return held;
}

// The descriptor limit under which exactly `free` more can be opened:
// the limit bounds descriptors' numbers, and those held need not be the
// lowest.
rlim_t limitleaving(const std::vector<int>& held, int free) {
  rlim_t limit = 0;
  for (int left = free;; ++limit) {
    const bool taken = std::find(held.begin(), held.end(), static_cast<int>(limit)) != held.end();
    if (!taken && left-- == 0) return limit;
  }
}

TEST(Hostile, FewDescriptorsLeftEndTheQueryNeverTheProcess) {
  ASSERT_NE(testkey(), nullptr);
  // Its peer is made here, not in the child, whose descriptors are counted:
  // at the fork its thread runs, has taken no connection and allocates
  // nothing.
  rawpeer quiet(silent());
  // In a child: a process whose limit is lowered must not be this one.
  const childrun run = inchild([&] {
    const std::vector<int> held = descriptorsheld();
    if (held.empty()) return 9;
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    bool refused = false, ranonce = false;
    for (int free = 0; free <= 40; ++free) {
      rlimit limit = before;
      limit.rlim_cur = limitleaving(held, free);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
      std::string detail;
      const sealed_serial_outcome outcome = query(quiet.endpoint, nullptr, 100, &detail);
      if (setrlimit(RLIMIT_NOFILE, &before) != 0) return 10;
      if (outcome == SEALED_SERIAL_NOMEMORY) {
        if (detail.find("file descriptors") == std::string::npos) return 11;
        if (ranonce) return 12;  // more descriptors never fail again
        refused = true;
      } else if (outcome == SEALED_SERIAL_NOANSWER) {
        ranonce = true;
      } else {
        return 13;
      }
      if (descriptorsheld() != held) return 14;
    }
    if (!refused) return 15;
    return ranonce ? 0 : 16;
  });
  // 128 + 6 would be libzmq's abort(); 128 + 11 a fault.
  EXPECT_EQ(run.status, 0);
}

// Peers that are no CURVE server holding the pinned key.
conversation httpserver() {
  return [](int fd, const std::atomic<bool>&) {
    (void)readfor(fd, 20ms);
    (void)sendall(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  };
}

conversation zmtp10peer() {
  return [](int fd, const std::atomic<bool>& stopping) {
    // ZMTP 1.0: a length byte, the flags, an empty identity; no greeting.
    if (!sendall(fd, std::string("\x01\x00", 2))) return;
    while (!stopping && readfor(fd, 50ms)) {
    }
  };
}

conversation curveerror(const std::string& reason) {
  return [reason](int fd, const std::atomic<bool>& stopping) {
    if (!sendall(fd, greeting("CURVE", true))) return;
    if (!readfor(fd, 50ms)) return;  // the greeting and HELLO
    const std::string body = "\x05" "ERROR" + std::string(1, static_cast<char>(reason.size())) +
                             reason;
    (void)sendall(fd, std::string("\x04") + static_cast<char>(body.size()) + body);
    while (!stopping && readfor(fd, 50ms)) {
    }
  };
}

conversation garbage() {
  return [](int fd, const std::atomic<bool>& stopping) {
    (void)sendall(fd, std::string(64, '\x42'));
    while (!stopping && readfor(fd, 50ms)) {
    }
  };
}

TEST(Hostile, PinnedAnythingButACurveServerIsUnprovenAtOnce) {
  ASSERT_NE(testkey(), nullptr);
  char publickey[41], secretkey[41];
  zmq_curve_keypair(publickey, secretkey);
  const struct {
    const char* what;
    conversation talk;
  } cases[] = {
      {"an HTTP server", httpserver()},
      {"a ZMTP 1.0 peer", zmtp10peer()},
      {"a CURVE ERROR of words", curveerror("go away")},
      {"a CURVE ERROR of a number", curveerror("400")},
      {"a NULL REP server", silent()},
      {"bytes of no protocol", garbage()},
  };
  for (const auto& c : cases) {
    rawpeer impostor(c.talk);
    const auto began = std::chrono::steady_clock::now();
    std::string detail;
    EXPECT_EQ(query(impostor.endpoint, publickey, 10000, &detail), SEALED_SERIAL_UNPROVEN)
        << c.what << ": " << detail;
    // At once: not the time-out's 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.what;
  }
}

// A ROUTER by hand that, once asked, sends a message of junk (1.3 KB in
// one frame, no envelope) and then the empty reply a refusing service
// sends.
conversation junkthenreply() {
  return [](int fd, const std::atomic<bool>& stopping) {
    std::string ready = readyofrep();
    ready.replace(ready.size() - 3, 3, "ROUTER");
    ready[1] = static_cast<char>(ready.size() - 2);
    ready[ready.size() - 7] = '\6';
    if (!sendall(fd, greeting("NULL", true) + ready)) return;
    if (!readfor(fd, 50ms)) return;
    const std::string junk = std::string("\x02") + std::string(6, '\0') + "\x05\x14" +
                             std::string(1300, 'j');
    (void)sendall(fd, junk + moreframe(0) + std::string(2, '\0'));
    while (!stopping && readfor(fd, 50ms)) {
    }
  };
}

TEST(Hostile, AReplyAfterJunkIsJudgedByWhatCameFirst) {
  ASSERT_NE(testkey(), nullptr);
  rawpeer router(junkthenreply());
  std::string detail;
  EXPECT_EQ(query(router.endpoint, nullptr, 2000, &detail), SEALED_SERIAL_BADREPLY) << detail;
  EXPECT_NE(detail.find("envelope"), std::string::npos) << detail;
}

// A peer that resets every connection it takes.
conversation resetting() {
  return [](int fd, const std::atomic<bool>&) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  };
}

int threadsrunning() {
  int count = 0;
  DIR* folder = opendir("/proc/self/task");
  if (folder == nullptr) return -1;
  while (dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
  closedir(folder);
  return count;
}

// Two ends of a loopback TCP connection the host holds.
struct hostconnection {
  int near = -1, far = -1;
};

hostconnection connectedpair(int listenfd, const sockaddr_in& address) {
  hostconnection c;
  c.near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(c.near, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  c.far = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
  return c;
}

// Whether a byte sent each way arrives: neither end shut down or closed.
bool stillconnected(const hostconnection& c) {
  char byte = 0;
  for (const auto& [from, to] : {std::pair{c.near, c.far}, std::pair{c.far, c.near}}) {
    if (send(from, "h", 1, MSG_NOSIGNAL) != 1) return false;
    pollfd item{to, POLLIN, 0};
    if (poll(&item, 1, 1000) != 1 || recv(to, &byte, 1, 0) != 1 || byte != 'h') return false;
  }
  return true;
}

// Whether this process still holds the write lock on byte `at` of `fd`'s
// file, as another process sees it.
bool lockheld(int fd, off_t at) {
  const pid_t holder = getpid();
  const pid_t child = fork();
  if (child == 0) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = at;
    probe.l_len = 1;
    _exit(fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_pid == holder
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Hostile, TheHostsOwnSocketsAndLocksAreLeftAsTheyWereBesideHostileServers) {
  ASSERT_NE(testkey(), nullptr);
  char publickey[41], secretkey[41];
  ASSERT_EQ(zmq_curve_keypair(publickey, secretkey), 0);
  std::string secret(32, '\0');
  ASSERT_NE(zmq_z85_decode(reinterpret_cast<std::uint8_t*>(secret.data()), secretkey), nullptr);
  const struct {
    conversation talk;
    const char* pin;
  } kinds[] = {{endlessreply(0), nullptr}, {endlessreply(4000), nullptr},
               {resetting(), nullptr},     {silent(), nullptr},
               {garbage(), publickey},     {curveendlessreply(secret), publickey},
               {junkthenreply(), nullptr}, {resetting(), publickey}};
  std::vector<std::unique_ptr<rawpeer>> peers;
  for (const auto& k : kinds) peers.push_back(std::make_unique<rawpeer>(k.talk));

  // The host's own: TCP connections and POSIX locks on a file of its own.
  const loopbacklistener listener = listenonloopback(64);
  ASSERT_GE(listener.fd, 0);
  const int listenfd = listener.fd;
  const sockaddr_in address = listener.address;
  std::vector<hostconnection> held;
  for (int i = 0; i < 16; ++i) held.push_back(connectedpair(listenfd, address));
  char lockpath[] = "/tmp/sealed-serial-locksXXXXXX";
  const int lockfd = mkstemp(lockpath);
  ASSERT_GE(lockfd, 0);
  unlink(lockpath);
  constexpr int locks = 16;
  for (int i = 0; i < locks; ++i) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = i;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(lockfd, F_SETLK, &lock), 0);
  }
  const std::vector<int> descriptors = descriptorsheld();
  const int threads = threadsrunning();

  // Queries on 16 threads for 2 s, while the host opens and closes
  // descriptors of its own, so that numbers the library never opened are
  // freed and taken again all the while.
  std::atomic<bool> stop{false};
  std::atomic<int> queries{0}, churnfailures{0};
  std::vector<std::thread> asking;
  for (int t = 0; t < 16; ++t) {
    asking.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); !stop; ++i) {
        const std::size_t k = i % peers.size();
        (void)query(peers[k]->endpoint, kinds[k].pin, 150);
        ++queries;
      }
    });
  }
  std::thread churning([&] {
    while (!stop) {
      const hostconnection c = connectedpair(listenfd, address);
      if (!stillconnected(c)) ++churnfailures;
      close(c.near);
      close(c.far);
    }
  });
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : asking) t.join();
  churning.join();

  EXPECT_GT(queries, 16);
  EXPECT_EQ(churnfailures, 0);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(stillconnected(held[i])) << i;
  for (int i = 0; i < locks; ++i) EXPECT_TRUE(lockheld(lockfd, i)) << "lock " << i;
  EXPECT_EQ(descriptorsheld(), descriptors);
  EXPECT_EQ(threadsrunning(), threads);
  for (const auto& c : held) {
    close(c.near);
    close(c.far);
  }
  close(lockfd);
  close(listenfd);
}

std::atomic<long> storm{0};
void countstorm(int) { ++storm; }

TEST(Hostile, ASignalEvery20MicrosecondsEndsNoneOf300Queries) {
  ASSERT_NE(testkey(), nullptr);
  constexpr int queries = 300;
  peer quick(sealing("STORM\n"), 1ms, nullptr, queries);
  struct sigaction action{}, before{};
  action.sa_handler = countstorm;
  action.sa_flags = 0;  // not restarting: every call it interrupts returns EINTR
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &before);
  // A timer of this thread's own, so that the querying thread takes every
  // signal.
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer{};
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  const itimerspec every20us{{0, 20000}, {0, 20000}};
  storm = 0;
  ASSERT_EQ(timer_settime(timer, 0, &every20us, nullptr), 0);
  int serials = 0;
  std::string firstdetail;
  for (int i = 0; i < queries; ++i) {
    std::string detail;
    if (query(quick.endpoint, nullptr, 5000, &detail) == SEALED_SERIAL_SERIAL) {
      ++serials;
    } else if (firstdetail.empty()) {
      firstdetail = detail;
    }
  }
  timer_delete(timer);
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_EQ(serials, queries) << firstdetail;
  EXPECT_GT(storm, queries);  // the signals came during the queries
  std::printf("%ld signals handled during %d queries\n", storm.load(), queries);
}

TEST(Hostile, AThreadLimitOfOneGivesTheQuerysOutcomeAndPrintsNothing) {
  ASSERT_NE(testkey(), nullptr);
  peer service(sealing("NPROC\n"));
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const childrun run = inchild([&] {
    dup2(output[1], 1);
    dup2(output[1], 2);
    // Root passes RLIMIT_NPROC: the limit holds for a user without the
    // capability, whose one process this child then is.
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      return 20;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      return 21;  // the limit does not hold here
    }
    return static_cast<int>(query(service.endpoint, nullptr, 5000));
  });
  close(output[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(output[0]);
  EXPECT_EQ(run.status, SEALED_SERIAL_SERIAL);
  EXPECT_EQ(printed, "");
}

// The process's address space now, in bytes.
rlim_t addressspace() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
  if (statm != nullptr) std::fclose(statm);
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addresssanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addresssanitizer = true;
#else
constexpr bool addresssanitizer = false;
#endif
#else
constexpr bool addresssanitizer = false;
#endif

TEST(Hostile, LittleAddressSpaceGivesAnOutcomeNeverAnAbort) {
  if (addresssanitizer) GTEST_SKIP() << "AddressSanitizer's shadow needs the address space";
  ASSERT_NE(testkey(), nullptr);
  // The address space held at the limit, and the heap filled but for
  // `slack` bytes given back: what the query then has is that much.
  std::vector<std::string> outcomes;
  for (const std::size_t slack : {std::size_t(0), std::size_t(16) << 10, std::size_t(256) << 10,
                                  std::size_t(4) << 20}) {
    peer service(sealing("AS\n"));
    const childrun run = inchild([&] {
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = addressspace() + (std::size_t(8) << 20);
      if (setrlimit(RLIMIT_AS, &limit) != 0) return 20;
      std::vector<void*> filling;
      filling.reserve(1 << 16);
      for (void* block; filling.size() < filling.capacity() && (block = std::malloc(4096));) {
        filling.push_back(block);
      }
      for (std::size_t freed = 0; freed < slack && !filling.empty(); freed += 4096) {
        std::free(filling.back());
        filling.pop_back();
      }
      // A fresh key too: its making needs memory as well.
      sealed_serial_result* result = nullptr;
      const int outcome = static_cast<int>(
          sealed_serial_query(service.endpoint.c_str(), nullptr, nullptr, 0, 5000, &result));
      sealed_serial_result_free(result);
      return outcome;
    });
    EXPECT_GE(run.status, SEALED_SERIAL_SERIAL) << slack;
    EXPECT_LE(run.status, SEALED_SERIAL_NOMEMORY) << slack;
    outcomes.push_back(run.status <= SEALED_SERIAL_NOMEMORY
                           ? sealed_serial_outcome_name(static_cast<sealed_serial_outcome>(run.status))
                           : "status " + std::to_string(run.status));
    std::printf("%zu bytes free: %s\n", slack, outcomes.back().c_str());
  }
  // With nothing free the query cannot be made; with 4 MiB it is.
  EXPECT_EQ(outcomes.front(), "nomemory");
  EXPECT_EQ(outcomes.back(), "serial");
}

// A REP peer by hand that takes the request and closes the connection, as
// a service stopping for a restart does; `connections` counts them.
conversation closingafterrequest(std::atomic<int>& connections) {
  return [&connections](int fd, const std::atomic<bool>&) {
    ++connections;
    if (!sendall(fd, greeting("NULL", true) + readyofrep())) return;
    (void)readfor(fd, 50ms);
  };
}

TEST(Hostile, ARequestLostWithItsConnectionIsAskedThreeTimesInAll) {
  ASSERT_NE(testkey(), nullptr);
  std::atomic<int> connections{0};
  rawpeer restarting(closingafterrequest(connections));
  const auto began = std::chrono::steady_clock::now();
  std::string detail;
  EXPECT_EQ(query(restarting.endpoint, nullptr, 10000, &detail), SEALED_SERIAL_NOANSWER)
      << detail;
  // Each ask at once on a fresh connection, the third the last: not the
  // time-out's 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(connections, 3);
}

// The watch: what it holds a connection for minutes against.

sealed_serial_outcome watch(const std::string& endpoint, int timeoutms, int heartbeatms,
                            std::string* detail = nullptr) {
  sealed_serial_result* result = nullptr;
  const sealed_serial_outcome outcome = sealed_serial_watch(
      endpoint.c_str(), testkey(), nullptr, 0, nullptr, timeoutms, heartbeatms, &result);
  if (detail != nullptr) *detail = sealed_serial_result_detail(result);
  sealed_serial_result_free(result);
  return outcome;
}

// A REP peer by hand that counts its connections and, once asked, sends
// nothing more (a host gone without closing), or `trickle` alone: one
// byte of a frame every 50 ms, a frame that ends only after 12 s.
conversation mute(std::atomic<int>& connections, bool trickle) {
  return [&connections, trickle](int fd, const std::atomic<bool>& stopping) {
    ++connections;
    if (!sendall(fd, greeting("NULL", true) + readyofrep())) return;
    const std::string header = "\x01\xff";  // a frame of 255 bytes, more after it
    for (std::size_t sent = 0; !stopping && readfor(fd, 50ms); ++sent) {
      if (trickle && !sendall(fd, std::string(1, sent < header.size() ? header[sent] : 'x'))) {
        return;
      }
    }
  };
}

// A REP peer by hand that, once asked, sends PINGs without end and never
// the reply, reading the PONGs.
conversation pinging() {
  return [](int fd, const std::atomic<bool>& stopping) {
    if (!sendall(fd, greeting("NULL", true) + readyofrep())) return;
    if (!readfor(fd, 50ms)) return;
    std::string batch;
    while (batch.size() < 4096) batch += commandframe(std::string("\x04PING\x00\x64", 7) + "ctx");
    char buffer[4096];
    while (!stopping && sendall(fd, batch)) {
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
  };
}

TEST(Hostile, AWatchHearsASilentServiceAsGoneWithinItsHeartbeatATricklingOneAtItsTimeOut) {
  ASSERT_NE(testkey(), nullptr);
  const struct {
    const char* what;
    bool trickle;
    int heartbeatms;
    int soonestms, latestms;
  } cases[] = {
      // Silent for 300 ms: gone, told then, not at the time-out.
      {"silent, a 300 ms heartbeat", false, 300, 300, 800},
      {"silent, the default heartbeat of 15 s", false, 0, 2000, 2500},
      // A byte every 50 ms is no silence, and the frame never ends: the
      // time-out holds.
      {"trickling, a 300 ms heartbeat", true, 300, 2000, 2500},
  };
  for (const auto& c : cases) {
    std::atomic<int> connections{0};
    rawpeer peer(mute(connections, c.trickle));
    const auto began = std::chrono::steady_clock::now();
    std::string detail;
    EXPECT_EQ(watch(peer.endpoint, 2000, c.heartbeatms, &detail), SEALED_SERIAL_NOANSWER)
        << c.what;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(c.soonestms)) << c.what;
    EXPECT_LT(took, std::chrono::milliseconds(c.latestms)) << c.what << ": " << detail;
    EXPECT_EQ(connections, 1) << c.what;
  }
}

TEST(Hostile, AWatchsConnectionClosedAtEachRequestIsMadeAgainEvery100Ms) {
  ASSERT_NE(testkey(), nullptr);
  std::atomic<int> connections{0};
  rawpeer restarting(closingafterrequest(connections));
  EXPECT_EQ(watch(restarting.endpoint, 1000, 0), SEALED_SERIAL_NOANSWER);
  // A connection each 100 ms and its 50 ms of reading: not a busy loop.
  EXPECT_GE(connections, 3);
  EXPECT_LE(connections, 8);
}

TEST(Hostile, PingsWithoutEndOrAReplyThatNeverEndsEndAWatchAsBadReplyInBoundedMemory) {
  ASSERT_NE(testkey(), nullptr);
  const childrun idle = inchild([] {
    std::atomic<int> connections{0};
    rawpeer quiet(mute(connections, false));
    return watch(quiet.endpoint, 300, 0);
  });
  const struct {
    const char* what;
    std::function<conversation()> server;
  } cases[] = {
      {"PINGs without end", [] { return pinging(); }},
      {"frames of 1 MiB without end", [] { return endlessreply(1 << 20); }},
  };
  for (const auto& c : cases) {
    const childrun run = inchild([&c] {
      rawpeer hostile(c.server());
      return watch(hostile.endpoint, 10000, 0);
    });
    EXPECT_EQ(run.status, SEALED_SERIAL_BADREPLY) << c.what;
    EXPECT_LT(run.took, 5s) << c.what;
    EXPECT_LT(run.peakkib - idle.peakkib, 8 * 1024) << c.what;
    std::printf("%s: peak %ld KiB, idle watch %ld KiB, %lld ms\n", c.what, run.peakkib,
                idle.peakkib, static_cast<long long>(run.took.count()));
  }
}

TEST(Hostile, SignalsTheHostHandlesInterruptNoWatch) {
  ASSERT_NE(testkey(), nullptr);
  std::atomic<int> connections{0};
  rawpeer quiet(mute(connections, false));
  struct sigaction action{}, before{};
  action.sa_handler = countsignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &before);
  handled = 0;
  std::atomic<bool> watched{false};
  const pthread_t watching = pthread_self();
  std::thread signalling([&] {
    while (!watched) {
      pthread_kill(watching, SIGALRM);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(watch(quiet.endpoint, 1000, 0), SEALED_SERIAL_NOANSWER);
  const auto took = std::chrono::steady_clock::now() - began;
  watched = true;
  signalling.join();
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(handled, 10);
  EXPECT_EQ(connections, 1);
}

}  // namespace
