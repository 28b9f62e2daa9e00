/*
 * Builds the core that copies of a handle share, filling in a default wherever the options hold a
 * null paths or events pointer, so the forwarding methods can dereference both unchecked.
 */
#include "platform/shell/app_handle.h"

namespace zarvo::platform::shell {

AppHandle::AppHandle() : AppHandle(Options{}) {}

AppHandle::AppHandle(Options options) : core_(std::make_shared<Core>()) {
  core_->paths = options.paths ? std::move(options.paths) : std::make_shared<SystemAppPaths>();
  core_->events = options.events ? std::move(options.events) : std::make_shared<NullEventSink>();
  core_->package = std::move(options.package);
}

AppHandle AppHandle::for_test(FixedAppPaths::Dirs dirs, std::shared_ptr<EventSink> events) {
  Options options;
  options.paths = std::make_shared<FixedAppPaths>(std::move(dirs));
  // May be null; the constructor then supplies the default sink.
  options.events = std::move(events);
  return AppHandle(std::move(options));
}

}  // namespace zarvo::platform::shell
