// Load client: N requesters ask a running service at once, for T seconds or
// R requests in all, and the replies per second and the latency
// distribution are printed as one line.
//
//   loadclient [--endpoint E] [--requesters N] [--seconds T | --requests R]
//              [--bits B | --key FILE] [--expect SERIAL] [--fresh 1]
//              [--service-key Z85] [--interval I]
//
// --key asks with the RSA private key in FILE (PEM or DER), every requester
// the same, for a service that answers only allowed keys.
// --bits 0 sends requests that are not keys (the service's empty-reply
// path). With --expect, each requester's first reply must decrypt to it.
// --fresh 1 asks each request on a connection of its own, opened for it and
// closed after its reply, as one-shot programs and the sealed-serial
// command do.
// --interval I paces each requester to one request every I seconds, as a
// program that polls does: once every requester has its key, their first
// requests are spread evenly over the first I seconds, and --seconds counts
// from then (a request whose reply comes too late for its turn waits for
// the next).  "asking" goes to standard error as the first requests go.
// With --expect, every reply of a paced run is checked, after its latency
// is taken: paced requesters have the time.
// --service-key asks over CURVE with that server key (its 40 Z85
// characters), each connection with a client key pair of its own, as the
// command does with --service-key.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/osrng.h>
#include <zmq.hpp>

#include "client/requesterkey.h"
#include "common/curvekey.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
  std::string endpoint = "tcp://127.0.0.1:7902";
  int requesters = 1;
  double seconds = 10;
  long requests = 0;  // 0: run for `seconds`
  int bits = 2048;
  std::string expect;
  bool fresh = false;
  std::string keyfile;
  std::string servicekey;  // Z85; empty: no CURVE
  double interval = 0;     // seconds between one requester's requests; 0: none
};

settings parse(int argc, char** argv) {
  settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--endpoint") s.endpoint = value;
    else if (name == "--requesters") s.requesters = std::atoi(value.c_str());
    else if (name == "--seconds") s.seconds = std::atof(value.c_str());
    else if (name == "--requests") s.requests = std::atol(value.c_str());
    else if (name == "--bits") s.bits = std::atoi(value.c_str());
    else if (name == "--expect") s.expect = value;
    else if (name == "--fresh") s.fresh = value != "0";
    else if (name == "--key") s.keyfile = value;
    else if (name == "--service-key") s.servicekey = value;
    else if (name == "--interval") s.interval = std::atof(value.c_str());
    else {
      fprintf(stderr, "loadclient: unknown option %s\n", name.c_str());
      exit(64);
    }
  }
  return s;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// The key every requester asks with, from --key.
CryptoPP::InvertibleRSAFunction keyfromfile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  sealed_serial_keystatus status;
  const auto key = readprivatekey(bytes, status);
  if (!key) {
    fprintf(stderr, "loadclient: %s: %s\n", path.c_str(), keystatustext(status));
    exit(64);
  }
  return *key;
}

// A CURVE client's keys on `socket`: the server's and a fresh pair.
void curveclient(zmq::socket_t& socket, const std::string& serverkey) {
  char publickey[41], secretkey[41];
  if (zmq_curve_keypair(publickey, secretkey) != 0) throw zmq::error_t();
  socket.set(zmq::sockopt::curve_serverkey, serverkey);
  socket.set(zmq::sockopt::curve_publickey, std::string(publickey, 40));
  socket.set(zmq::sockopt::curve_secretkey, std::string(secretkey, 40));
}

clock_type::duration seconds(double s) {
  return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}

// Holds paced requesters until all have their keys, then lets them go at
// one start, from which their turns and the run's length are counted.
class startline {
 public:
  startline(int requesters, double seconds) : left_(requesters), seconds_(seconds) {}

  // The start; the last requester to arrive sets it and says so.
  clock_type::time_point arrive() {
    std::unique_lock<std::mutex> guard(lock_);
    if (--left_ == 0) {
      start_ = clock_type::now();
      fputs("asking\n", stderr);
      fflush(stderr);
      went_.notify_all();
    }
    went_.wait(guard, [this] { return left_ == 0; });
    return start_;
  }

  clock_type::time_point deadline() const {
    return start_ + seconds(seconds_);
  }

 private:
  std::mutex lock_;
  std::condition_variable went_;
  int left_;
  double seconds_;
  clock_type::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
  const settings s = parse(argc, argv);
  if (!s.servicekey.empty() && !z85decodekey(s.servicekey)) {
    fprintf(stderr, "loadclient: --service-key: not a key's 40 Z85 characters\n");
    return 64;
  }
  zmq::context_t context(1);
  std::mutex lock;
  std::vector<double> latencies;  // milliseconds
  std::atomic<long> issued{0};
  std::atomic<int> failures{0};
  const auto deadline = clock_type::now() + seconds(s.seconds);
  startline paced(s.requesters, s.seconds);

  auto requester = [&](int index) {
    CryptoPP::InvertibleRSAFunction key;
    std::string request = "not a key";
    if (!s.keyfile.empty()) {
      key = keyfromfile(s.keyfile);
      request = publickeyrequest(key);
    } else if (s.bits > 0) {
      CryptoPP::AutoSeededRandomPool rng;
      key.Initialize(rng, s.bits);
      request = publickeyrequest(key);
    }
    auto connected = [&] {
      zmq::socket_t socket(context, zmq::socket_type::req);
      socket.set(zmq::sockopt::linger, 0);
      socket.set(zmq::sockopt::rcvtimeo, 30000);
      if (!s.servicekey.empty()) curveclient(socket, s.servicekey);
      socket.connect(s.endpoint);
      return socket;
    };
    zmq::socket_t socket = connected();
    std::vector<double> mine;
    bool checked = false;
    auto turn = clock_type::now();
    auto end = deadline;
    if (s.interval > 0) {
      turn = paced.arrive() + seconds(s.interval * index / s.requesters);
      end = paced.deadline();
    }
    for (;;) {
      if (s.interval > 0) {
        std::this_thread::sleep_until(turn);
        while (turn <= clock_type::now()) turn += seconds(s.interval);
      }
      if (s.requests > 0 ? issued++ >= s.requests : clock_type::now() >= end) break;
      const auto start = clock_type::now();
      if (s.fresh) socket = connected();
      socket.send(zmq::buffer(request), zmq::send_flags::none);
      zmq::message_t reply;
      if (!socket.recv(reply)) {
        ++failures;
        break;
      }
      mine.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
      if ((!checked || s.interval > 0) && !s.expect.empty() && s.bits > 0) {
        const auto plaintext = openreply(key, reply.to_string());
        if (!plaintext || *plaintext != s.expect) ++failures;
        checked = true;
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  };

  std::vector<std::thread> threads;
  const auto start = clock_type::now();
  for (int i = 0; i < s.requesters; ++i) threads.emplace_back(requester, i);
  for (auto& t : threads) t.join();
  // A paced run's rate is over the span of its turns, not its keys' making
  // nor the wait for a turn past its end.
  const double elapsed =
      s.interval > 0 ? s.seconds
                     : std::chrono::duration<double>(clock_type::now() - start).count();

  std::sort(latencies.begin(), latencies.end());
  printf("requesters=%d bits=%d fresh=%d replies=%zu seconds=%.2f rate=%.1f "
         "p50=%.3f p90=%.3f p99=%.3f max=%.3f failures=%d\n",
         s.requesters, s.bits, s.fresh ? 1 : 0, latencies.size(), elapsed,
         latencies.size() / elapsed, percentile(latencies, 0.50),
         percentile(latencies, 0.90), percentile(latencies, 0.99),
         latencies.empty() ? 0.0 : latencies.back(), failures.load());
  return failures == 0 ? 0 : 1;
}
