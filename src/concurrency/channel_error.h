// Why a channel operation did not move a value.
// A failed send hands the value back in SendError so nothing is lost.
#pragma once

#include <string_view>

namespace zarvo::concurrency {

enum class ChannelError {
  kClosed,     // the other side is gone or the channel was closed
  kTimeout,    // the deadline passed first
  kCancelled,  // the cancel token fired first
  kEmpty,      // try_recv: nothing there yet
  kFull,       // try_send: no room
};

std::string_view to_string(ChannelError error);

template <typename T>
struct SendError {
  ChannelError reason;
  T value;
};

}  // namespace zarvo::concurrency
