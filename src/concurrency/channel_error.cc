/*
 * Maps channel errors to short texts, returned as views of string literals that stay valid
 * throughout the program.
 */
#include "concurrency/channel_error.h"

namespace zarvo::concurrency {

std::string_view to_string(ChannelError error) {
  switch (error) {
    case ChannelError::kClosed:
      return "channel closed";
    case ChannelError::kTimeout:
      return "timed out";
    case ChannelError::kCancelled:
      return "cancelled";
    case ChannelError::kEmpty:
      return "channel empty";
    case ChannelError::kFull:
      return "channel full";
  }
  // Reached only by a value outside the cases above.
  return "unknown channel error";
}

}  // namespace zarvo::concurrency
