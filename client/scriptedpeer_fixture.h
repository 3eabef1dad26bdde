// Scripted ZeroMQ peers for the library's tests: a REP socket on a
// loopback port of its own that answers one request by its script.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <zmq.hpp>

// The reply frames of a peer, given the request it got.
using script = std::function<std::vector<std::string>(const std::string& request)>;

inline std::string sealunder(const std::string& request, const std::string& plaintext) {
  CryptoPP::RSAFunction key;
  CryptoPP::StringSource source(request, true);
  key.BERDecode(source);
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor encryptor(key);
  std::string sealed;
  CryptoPP::StringSource(plaintext, true,
                         new CryptoPP::PK_EncryptorFilter(rng, encryptor,
                                                          new CryptoPP::StringSink(sealed)));
  return sealed;
}

inline script sealing(const std::string& plaintext) {
  return [plaintext](const std::string& request) {
    return std::vector<std::string>{sealunder(request, plaintext)};
  };
}

inline script answering(std::vector<std::string> frames) {
  return [frames](const std::string&) { return frames; };
}

// A REP peer on a loopback port of its own that answers `answers` requests
// (one by default) by its script, each after `delay`; a CURVE server with
// `curvesecret` (40 Z85 characters); none that answers at all without a
// script.
struct peer {
  zmq::context_t context{1};
  zmq::socket_t socket{context, zmq::socket_type::rep};
  std::string endpoint;
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> running{false};

  peer(script answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
       const char* curvesecret = nullptr, int answers = 1) {
    socket.set(zmq::sockopt::linger, 0);
    if (curvesecret != nullptr) {
      socket.set(zmq::sockopt::curve_server, true);
      socket.set(zmq::sockopt::curve_secretkey, std::string(curvesecret, 40));
    }
    socket.bind("tcp://127.0.0.1:*");
    endpoint = socket.get(zmq::sockopt::last_endpoint);
    if (!answer) return;
    // Returns once its thread runs: a thread still starting holds the
    // allocator's locks (the sanitizers' above all), and a child forked
    // then would find them held for ever.
    thread = std::thread([this, answer, delay, answers] {
      running = true;
      for (int answered = 0; answered < answers; ++answered) {
        zmq::message_t request;
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        while (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0) {
          if (done) return;
        }
        if (!socket.recv(request)) return;
        std::this_thread::sleep_for(delay);
        const std::vector<std::string> frames = answer(request.to_string());
        for (std::size_t i = 0; i < frames.size(); ++i) {
          socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                                    : zmq::send_flags::none);
        }
      }
    });
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~peer() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};
