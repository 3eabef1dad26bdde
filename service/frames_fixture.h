// A test fixture: frames as a ROUTER socket hands them over, each with its
// "more" flag set as it came.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "service/framing.h"

// Frames as a socket hands them over, each with its "more" flag set as it
// came: sent through an in-process pair of sockets.
class Frames : public ::testing::Test {
 protected:
  zmq::context_t context{1};
  zmq::socket_t out{context, zmq::socket_type::pair};
  zmq::socket_t in{context, zmq::socket_type::pair};

  void SetUp() override {
    in.bind("inproc://frames");
    out.connect("inproc://frames");
  }

  message framesof(const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      out.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore
                                                           : zmq::send_flags::none);
    }
    message frames;
    for (bool more = true; more;) {
      zmq::message_t frame;
      EXPECT_TRUE(in.recv(frame, zmq::recv_flags::none));
      more = frame.more();
      frames.push_back(std::move(frame));
    }
    return frames;
  }
};

