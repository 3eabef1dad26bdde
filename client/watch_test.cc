// sealed_serial_watch against a scripted watching service: a ROUTER socket
// that holds watch requests as the service does (docs/watch.md) and whose
// answer, token and life the test sets.  What the watch promises: a change
// told, nothing changed at the time-out, a restart no change, a service
// that goes away heard as none.
#include <sealed-serial/sealed_serial.h>
#include <sealed-serial/requester.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "client/scriptedpeer_fixture.h"

namespace {

using namespace std::chrono_literals;

// Eight bytes that differ for each start of a scripted service, as the
// service's value drawn at each start does.
std::string newepoch() {
  static std::atomic<int> starts{0};
  const std::string n = std::to_string(++starts);
  return "EPOCH" + std::string(3 - n.size(), '0') + n;
}

// A watching service on a loopback port of its own.  Its answer is
// `plaintext` (sealed under each watcher's key; "" for the empty reply),
// its token `epoch` and a counter of its changes.  A watch with the latest
// token is held until the answer changes or its time-out; any other is
// answered at once.  restart() closes every connection and listens again
// on the same port under a new epoch.
struct watchservice {
  zmq::context_t context{1};
  std::mutex lock;
  std::string plaintext;
  std::string epoch = newepoch();
  int changes = 0;
  std::atomic<int> requests{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> restarting{false};
  std::atomic<bool> watches{true};  // false: one empty frame for any request, as before the watch
  std::atomic<bool> restless{false};  // true: each watch answered at once, under a new token
  std::string endpoint;
  std::thread thread;

  std::string curvesecret;  // 40 Z85 characters: a CURVE server holding it

  explicit watchservice(std::string answer, std::string secret = "")
      : plaintext(std::move(answer)), curvesecret(std::move(secret)) {
    zmq::socket_t probe(context, zmq::socket_type::router);
    probe.set(zmq::sockopt::linger, 0);
    probe.bind("tcp://127.0.0.1:*");
    endpoint = probe.get(zmq::sockopt::last_endpoint);
    probe.close();
    thread = std::thread([this] { serve(); });
  }
  ~watchservice() {
    stopping = true;
    thread.join();
  }

  std::string token() {
    std::string counter = std::to_string(changes);
    return epoch + std::string(8 - counter.size(), '0') + counter;
  }
  void change(std::string answer) {
    const std::lock_guard<std::mutex> held(lock);
    plaintext = std::move(answer);
    ++changes;
  }
  // Every answer's counter moved, this one's answer kept: another key's change.
  void touch() {
    const std::lock_guard<std::mutex> held(lock);
    ++changes;
  }
  void restart() {
    restarting = true;
    while (restarting) std::this_thread::sleep_for(5ms);
  }

  struct held {
    std::string id, key, token;
    std::chrono::steady_clock::time_point until;
  };

  void reply(zmq::socket_t& s, const held& h) {
    std::string sealed;
    {
      const std::lock_guard<std::mutex> guard(lock);
      sealed = plaintext.empty() ? "" : sealunder(h.key, plaintext);
    }
    std::string now;
    {
      const std::lock_guard<std::mutex> guard(lock);
      now = token();
    }
    s.send(zmq::buffer(h.id), zmq::send_flags::sndmore);
    s.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
    s.send(zmq::buffer(sealed), zmq::send_flags::sndmore);
    s.send(zmq::buffer(now), zmq::send_flags::none);
  }

  void serve() {
    while (!stopping) {
      zmq::socket_t s(context, zmq::socket_type::router);
      s.set(zmq::sockopt::linger, 0);
      if (!curvesecret.empty()) {
        s.set(zmq::sockopt::curve_server, true);
        s.set(zmq::sockopt::curve_secretkey, curvesecret);
      }
      while (true) {
        try {
          s.bind(endpoint);
          break;
        } catch (const zmq::error_t&) {
          std::this_thread::sleep_for(10ms);
        }
      }
      std::vector<held> waiting;
      while (!stopping && !restarting) {
        zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, 10ms);
        const auto now = std::chrono::steady_clock::now();
        if (item.revents & ZMQ_POLLIN) {
          std::vector<zmq::message_t> frames;
          (void)zmq::recv_multipart(s, std::back_inserter(frames));
          ++requests;
          if (!watches && !frames.empty()) {
            s.send(zmq::buffer(frames[0].to_string()), zmq::send_flags::sndmore);
            s.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
            s.send(zmq::buffer(std::string()), zmq::send_flags::none);
          } else if (frames.size() == 3) {  // a query: its key alone
            std::string sealed;
            {
              const std::lock_guard<std::mutex> guard(lock);
              sealed = plaintext.empty() ? "" : sealunder(frames[2].to_string(), plaintext);
            }
            s.send(zmq::buffer(frames[0].to_string()), zmq::send_flags::sndmore);
            s.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
            s.send(zmq::buffer(sealed), zmq::send_flags::none);
          } else if (frames.size() == 6 && frames[2].to_string() == "watch") {
            held h{frames[0].to_string(), frames[3].to_string(), frames[4].to_string(),
                   now + std::chrono::milliseconds(std::stoll(frames[5].to_string()))};
            std::string latest;
            {
              const std::lock_guard<std::mutex> guard(lock);
              latest = token();
            }
            if (restless) {
              touch();
              reply(s, h);
            } else if (h.token == latest) {
              waiting.push_back(h);
            } else {
              reply(s, h);
            }
          }
        }
        std::string latest;
        {
          const std::lock_guard<std::mutex> guard(lock);
          latest = token();
        }
        for (auto at = waiting.begin(); at != waiting.end();) {
          if (at->token != latest || now >= at->until) {
            reply(s, *at);
            at = waiting.erase(at);
          } else {
            ++at;
          }
        }
      }
      if (restarting) {
        const std::lock_guard<std::mutex> guard(lock);
        epoch = newepoch();
      }
      s.close();
      restarting = false;
    }
  }
};

const sealed_serial_key* watchkey() {
  static sealed_serial_key* key = sealed_serial_key_new();
  return key;
}

std::string serialof(const sealed_serial_result* r) {
  std::size_t size = 0;
  const unsigned char* serial = sealed_serial_result_serial(r, &size);
  return serial ? std::string(reinterpret_cast<const char*>(serial), size) : "";
}

// One watch: its outcome, the result's outcome and serial, and its time.
struct watched {
  sealed_serial_outcome returned;
  sealed_serial_outcome outcome;
  std::string serial;
  std::chrono::milliseconds took;
};

watched watchonce(const std::string& endpoint, sealed_serial_result*& known, int timeoutms,
                  int heartbeatms = 0) {
  const auto began = std::chrono::steady_clock::now();
  sealed_serial_result* now = nullptr;
  const sealed_serial_outcome returned = sealed_serial_watch(
      endpoint.c_str(), watchkey(), nullptr, 0, known, timeoutms, heartbeatms, &now);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  watched w{returned, sealed_serial_result_outcome(now), serialof(now), took};
  sealed_serial_result_free(known);
  known = now;
  return w;
}

TEST(Watch, TheFirstAnswerAtOnceThenAChangeWhenItComes) {
  ASSERT_NE(watchkey(), nullptr);
  watchservice service("FIRST\n");
  sealed_serial_result* known = nullptr;
  const watched first = watchonce(service.endpoint, known, 5000);
  EXPECT_EQ(first.returned, SEALED_SERIAL_SERIAL);
  EXPECT_EQ(first.serial, "FIRST");
  EXPECT_LT(first.took, 2s);
  // Another key's change moves the counter: the same answer, no news; the
  // stick pulled then is.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    service.touch();
    std::this_thread::sleep_for(200ms);
    service.change("error");
  });
  const watched pulled = watchonce(service.endpoint, known, 5000);
  later.join();
  EXPECT_EQ(pulled.returned, SEALED_SERIAL_NOSTICK);
  EXPECT_EQ(pulled.outcome, SEALED_SERIAL_NOSTICK);
  EXPECT_GE(pulled.took, 400ms);
  EXPECT_LT(pulled.took, 2s);
  // The stick back: a serial again, the same bytes as before.
  std::thread back([&] {
    std::this_thread::sleep_for(100ms);
    service.change("FIRST\n");
  });
  const watched returned = watchonce(service.endpoint, known, 5000);
  back.join();
  EXPECT_EQ(returned.returned, SEALED_SERIAL_SERIAL);
  EXPECT_EQ(returned.serial, "FIRST");
  // The key taken out of the allowed requesters: the empty reply.
  service.change("");
  EXPECT_EQ(watchonce(service.endpoint, known, 5000).returned, SEALED_SERIAL_REFUSED);
  sealed_serial_result_free(known);
}

TEST(Watch, NothingChangedAtTheTimeOutIsUnchangedWithTheKnownAnswer) {
  ASSERT_NE(watchkey(), nullptr);
  watchservice service("SAME\n");
  sealed_serial_result* known = nullptr;
  ASSERT_EQ(watchonce(service.endpoint, known, 5000).returned, SEALED_SERIAL_SERIAL);
  for (const int timeoutms : {300, 1200}) {
    const watched w = watchonce(service.endpoint, known, timeoutms);
    EXPECT_EQ(w.returned, SEALED_SERIAL_UNCHANGED) << timeoutms;
    EXPECT_EQ(w.outcome, SEALED_SERIAL_SERIAL) << timeoutms;
    EXPECT_EQ(w.serial, "SAME") << timeoutms;
    EXPECT_GE(w.took, std::chrono::milliseconds(timeoutms)) << timeoutms;
    EXPECT_LT(w.took, std::chrono::milliseconds(timeoutms) + 500ms) << timeoutms;
  }
  // A query's result is a known answer too: without a token it is answered
  // at once, found the same by what it decrypts, and watched on.
  sealed_serial_result* queried = nullptr;
  ASSERT_EQ(sealed_serial_query(service.endpoint.c_str(), watchkey(), nullptr, 0, 2000,
                                &queried),
            SEALED_SERIAL_SERIAL);
  const int before = service.requests;
  const watched w = watchonce(service.endpoint, queried, 500);
  EXPECT_EQ(w.returned, SEALED_SERIAL_UNCHANGED);
  EXPECT_EQ(w.serial, "SAME");
  EXPECT_EQ(service.requests - before, 2);  // answered at once, then held
  sealed_serial_result_free(queried);
  sealed_serial_result_free(known);
}

TEST(Watch, ARestartIsNoChangeAndTheWatchGoesOnOnANewConnection) {
  ASSERT_NE(watchkey(), nullptr);
  watchservice service("KEPT\n");
  sealed_serial_result* known = nullptr;
  ASSERT_EQ(watchonce(service.endpoint, known, 5000).returned, SEALED_SERIAL_SERIAL);
  std::thread restarts([&] {
    std::this_thread::sleep_for(200ms);
    service.restart();  // another token, the same answer
    std::this_thread::sleep_for(400ms);
    service.change("NEW\n");
  });
  const watched w = watchonce(service.endpoint, known, 5000);
  restarts.join();
  EXPECT_EQ(w.returned, SEALED_SERIAL_SERIAL);
  EXPECT_EQ(w.serial, "NEW");
  EXPECT_GE(w.took, 600ms);
  // A restart alone, to the time-out: unchanged.
  std::thread again([&] {
    std::this_thread::sleep_for(200ms);
    service.restart();
  });
  const watched quiet = watchonce(service.endpoint, known, 1500);
  again.join();
  EXPECT_EQ(quiet.returned, SEALED_SERIAL_UNCHANGED);
  EXPECT_EQ(quiet.serial, "NEW");
  sealed_serial_result_free(known);
}

TEST(Watch, AServiceGoneIsNoAnswerOnceAndItsReturnTheSerialAgain) {
  ASSERT_NE(watchkey(), nullptr);
  sealed_serial_result* known = nullptr;
  std::string endpoint;
  {
    watchservice service("HERE\n");
    endpoint = service.endpoint;
    ASSERT_EQ(watchonce(endpoint, known, 5000).returned, SEALED_SERIAL_SERIAL);
  }
  const watched gone = watchonce(endpoint, known, 500);
  EXPECT_EQ(gone.returned, SEALED_SERIAL_NOANSWER);
  EXPECT_LT(gone.took, 1s);
  const watched still = watchonce(endpoint, known, 500);
  EXPECT_EQ(still.returned, SEALED_SERIAL_UNCHANGED);
  EXPECT_EQ(still.outcome, SEALED_SERIAL_NOANSWER);
  // Nothing listened before the service's return: it is told once it answers.
  watchservice back("HERE\n");
  // The scripted service takes a port of its own; the watch follows it.
  const watched returned = watchonce(back.endpoint, known, 5000);
  EXPECT_EQ(returned.returned, SEALED_SERIAL_SERIAL);
  EXPECT_LT(returned.took, 1s);
  EXPECT_EQ(returned.serial, "HERE");
  sealed_serial_result_free(known);
}

TEST(Watch, CallerFaultsAreToldAtOnceWhateverIsKnown) {
  const struct {
    const char* endpoint;
    const char* pin;
    std::size_t pinsize;
    sealed_serial_outcome outcome;
  } cases[] = {
      {nullptr, nullptr, 0, SEALED_SERIAL_BADARGUMENT},
      {"tcp://127.0.0.1", nullptr, 0, SEALED_SERIAL_BADARGUMENT},
      {"tcp://127.0.0.1:7902", nullptr, 3, SEALED_SERIAL_BADARGUMENT},
      {"tcp://127.0.0.1:7902", "short", 5, SEALED_SERIAL_BADKEY},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      sealed_serial_result* known = nullptr;
      sealed_serial_result* now = nullptr;
      // The same fault known before is still told at once.
      if (round == 1) {
        (void)sealed_serial_watch(c.endpoint, watchkey(), c.pin, c.pinsize, nullptr, 1000, 0,
                                  &known);
      }
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(sealed_serial_watch(c.endpoint, watchkey(), c.pin, c.pinsize, known, 5000, 0,
                                    &now),
                c.outcome)
          << (c.endpoint ? c.endpoint : "NULL");
      EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
      EXPECT_EQ(sealed_serial_result_outcome(now), c.outcome);
      sealed_serial_result_free(now);
      sealed_serial_result_free(known);
    }
  }
  // No place for the result is no fault: the outcome alone.
  EXPECT_EQ(sealed_serial_watch(nullptr, nullptr, nullptr, 0, nullptr, 0, 0, nullptr),
            SEALED_SERIAL_BADARGUMENT);
}

TEST(Watch, AServiceThatDoesNotWatchIsABadReply) {
  ASSERT_NE(watchkey(), nullptr);
  // A service before the watch answers a request of four frames with one
  // empty frame: told at once, and when known, asked again each second.
  watchservice old("OLD\n");
  old.watches = false;
  sealed_serial_result* known = nullptr;
  const watched w = watchonce(old.endpoint, known, 3000);
  EXPECT_EQ(w.returned, SEALED_SERIAL_BADREPLY);
  EXPECT_LT(w.took, 1s);
  const int before = old.requests;
  const watched again = watchonce(old.endpoint, known, 2500);
  EXPECT_EQ(again.returned, SEALED_SERIAL_UNCHANGED);
  EXPECT_GE(again.took, 2500ms);
  EXPECT_LE(old.requests - before, 4);
  sealed_serial_result_free(known);
}

TEST(Watch, AServiceAnsweringEachWatchAtOnceIsAskedEvery20MsAtMost) {
  ASSERT_NE(watchkey(), nullptr);
  watchservice service("SAME\n");
  sealed_serial_result* known = nullptr;
  ASSERT_EQ(watchonce(service.endpoint, known, 5000).returned, SEALED_SERIAL_SERIAL);
  service.restless = true;
  const int before = service.requests;
  const watched w = watchonce(service.endpoint, known, 1000);
  EXPECT_EQ(w.returned, SEALED_SERIAL_UNCHANGED);
  EXPECT_LT(w.took, 1500ms);
  EXPECT_GE(service.requests - before, 10);
  EXPECT_LE(service.requests - before, 1000 / 20 + 2);
  sealed_serial_result_free(known);
}

TEST(Watch, APinnedServiceIsWatchedUnderCurveAndAnImpostorIsUnproven) {
  ASSERT_NE(watchkey(), nullptr);
  char publickey[41], secretkey[41], otherpublic[41], othersecret[41];
  ASSERT_EQ(zmq_curve_keypair(publickey, secretkey), 0);
  ASSERT_EQ(zmq_curve_keypair(otherpublic, othersecret), 0);
  watchservice service("PINNED\n", secretkey);
  sealed_serial_result* known = nullptr;
  sealed_serial_result* now = nullptr;
  ASSERT_EQ(sealed_serial_watch(service.endpoint.c_str(), watchkey(), publickey, 40, nullptr,
                                5000, 0, &known),
            SEALED_SERIAL_SERIAL);
  EXPECT_EQ(serialof(known), "PINNED");
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    service.change("error");
  });
  EXPECT_EQ(sealed_serial_watch(service.endpoint.c_str(), watchkey(), publickey, 40, known,
                                5000, 0, &now),
            SEALED_SERIAL_NOSTICK);
  later.join();
  sealed_serial_result_free(now);
  now = nullptr;
  // Another key pinned: unproven at once, and known, unchanged at the time-out.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(sealed_serial_watch(service.endpoint.c_str(), watchkey(), otherpublic, 40, known,
                                5000, 0, &now),
            SEALED_SERIAL_UNPROVEN);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  sealed_serial_result* again = nullptr;
  EXPECT_EQ(sealed_serial_watch(service.endpoint.c_str(), watchkey(), otherpublic, 40, now,
                                1500, 0, &again),
            SEALED_SERIAL_UNCHANGED);
  EXPECT_EQ(sealed_serial_result_outcome(again), SEALED_SERIAL_UNPROVEN);
  sealed_serial_result_free(again);
  sealed_serial_result_free(now);
  sealed_serial_result_free(known);
}

TEST(Watch, TheCxxLayerWatchesToo) {
  ASSERT_NE(watchkey(), nullptr);
  watchservice service("CXX\n");
  const std::string pem = sealed_serial_key_private_pem(watchkey());
  sealed_serial::watchresult first =
      sealed_serial::watchserial(service.endpoint, pem, std::nullopt, 5s);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.result.outcome, sealed_serial::queryoutcome::serial);
  EXPECT_EQ(first.result.text, "CXX");
  const sealed_serial::watchresult same =
      sealed_serial::watchserial(service.endpoint, pem, first, 300ms);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.result.text, "CXX");
  service.change("error");
  const sealed_serial::watchresult pulled =
      sealed_serial::watchserial(service.endpoint, pem, same, 5s);
  EXPECT_TRUE(pulled.changed);
  EXPECT_EQ(pulled.result.outcome, sealed_serial::queryoutcome::nostick);
}

}  // namespace
