// What a connection knows of the request it serves. It is made fresh for each request in
// the frame of the step that serves it, and handed by reference to the parts that read
// the request's body, write its reply and watch its peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace httpserver::detail {

// Where the request's body stands: none sent, not read yet, read (or dropped) whole, or
// given up on. While a body's parser reads it, it counts as failed, so that a read that
// ends by an exception leaves it so.
enum class bodyState : std::uint8_t { none, pending, consumed, failed };

// Where a streamed reply stands: none started, open for the next piece, a piece being
// written, its body ended (HEAD), or broken (a piece failed or went out in part).
enum class streamState : std::uint8_t { none, open, writing, ended, broken };

struct pace;

struct requestState {
  std::uint32_t headBytes = 0;  // the request head's size, as its parser took it
  std::uint16_t version = 11;
  std::uint16_t refusal = 0;  // a status the server answers with in place of the handler
  bodyState body = bodyState::none;
  streamState streaming = streamState::none;
  bool headOnly = false;  // HEAD: every reply goes without its body
  bool keepAlive = false;
  bool expectContinue = false;
  bool broken = false;  // the body's framing was bad or the peer went away
  // The pacing an observer asked for (pace.hpp), if any.
  pace* replyPace = nullptr;
  pace* bodyPace = nullptr;
  // A body read before the handler ran, for an observer that decided after it: the
  // handler's read takes it.
  std::optional<std::string> earlyBody;
};

}  // namespace httpserver::detail
