/*
 * Gives sinks that do not override notify a version that logs title and body.
 */
#include "platform/shell/event_sink.h"

#include "base/log.h"

namespace zarvo::platform::shell {

void EventSink::notify(std::string_view title, std::string_view body) {
  ZARVO_INFO("zarvo::platform::shell", "notification: {}: {}", title, body);
}

}  // namespace zarvo::platform::shell
