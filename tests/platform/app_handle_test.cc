// The application handle: directory rules, the data-directory override,
// package facts, events, notifications and managed state.
#include "platform/shell/app_handle.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/shell/app_data_override.h"
#include "platform/shell/ndjson_event_sink.h"
#include "platform/shell/recording_event_sink.h"

namespace zarvo::platform::shell {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Resolves the directories from `env` instead of the process environment, so results don't depend
// on the machine. A name absent from the map counts as unset, which is not the same as a name set
// to an empty string.
XdgBaseDirs dirs_from(const Env& env) {
  return XdgBaseDirs::from_environment([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(XdgBaseDirs, FollowTheBaseDirectoryRules) {
  struct Case {
    Env env;
    std::string data;
    std::string cache;
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.local/share", "/home/u/.cache"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}},
       "/x/data",
       "/x/cache"},
      // Relative and empty values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CACHE_HOME", ""}},
       "/home/u/.local/share",
       "/home/u/.cache"},
  };
  for (const auto& c : cases) {
    XdgBaseDirs dirs = dirs_from(c.env);
    EXPECT_EQ(dirs.data_home, std::filesystem::path(c.data));
    EXPECT_EQ(dirs.cache_home, std::filesystem::path(c.cache));
  }
}

// Only XDG_DATA_HOME is set, so data comes from it while the cache still falls back to HOME: the
// two are resolved separately.
TEST(SystemAppPaths, DirectoriesAreNamedAfterTheBundleIdentifier) {
  SystemAppPaths paths(SystemAppPaths::Options{
      .base_dirs = dirs_from({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}})});
  EXPECT_EQ(paths.app_data_dir().value(), std::filesystem::path("/x/data") / kBundleIdentifier);
  EXPECT_EQ(paths.app_local_data_dir().value(), paths.app_data_dir().value());
  EXPECT_EQ(paths.app_cache_dir().value(),
            std::filesystem::path("/home/u/.cache") / kBundleIdentifier);
}

// Default base directories hold no path. The lookups must then fail instead of returning the bare
// bundle identifier, which would be a path relative to the working directory.
TEST(SystemAppPaths, MissingBaseDirectoryIsAnError) {
  SystemAppPaths paths(SystemAppPaths::Options{.base_dirs = XdgBaseDirs{}});
  EXPECT_FALSE(paths.app_data_dir().has_value());
  EXPECT_FALSE(paths.app_cache_dir().has_value());
}

TEST(SystemAppPaths, ResourceDirIsBesideTheProgramFolderUnlessOverridden) {
  SystemAppPaths derived(SystemAppPaths::Options{.base_dirs = XdgBaseDirs{}});
  auto exe = current_executable_path().value();
  // Drops the program's name and its folder: /app/bin/tool gives /app/Resources. The base
  // directories are empty here, so this lookup doesn't depend on them.
  EXPECT_EQ(derived.resource_dir().value(), exe.parent_path().parent_path() / "Resources");

  auto bundle_resources = std::filesystem::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources";
  SystemAppPaths overridden(SystemAppPaths::Options{.resource_dir_override = bundle_resources,
                                                    .base_dirs = XdgBaseDirs{}});
  EXPECT_EQ(overridden.resource_dir().value(), bundle_resources);
}

TEST(AppDataDirOverride, TrimmedNonBlankValidText) {
  struct Case {
    std::string raw;
    std::optional<std::filesystem::path> expected;
  };
  // Trimming covers Unicode blanks such as U+3000 and U+00A0 but leaves blanks inside the path
  // alone. A relative path is accepted, unlike in the XDG variables. The bytes 0xFF and 0xFE can't
  // occur in UTF-8, so that value is dropped as a whole instead of being repaired.
  const Case cases[] = {
      {"/data/zarvo", std::filesystem::path("/data/zarvo")},
      {"  /data/with blanks  ", std::filesystem::path("/data/with blanks")},
      {"\t/data/tabbed\n", std::filesystem::path("/data/tabbed")},
      {"\u3000/data/ideographic\u00a0", std::filesystem::path("/data/ideographic")},
      {"relative/dir", std::filesystem::path("relative/dir")},
      {"", std::nullopt},
      {"   \t\n", std::nullopt},
      {"/data/\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_app_data_dir_override(c.raw), c.expected) << c.raw;
  }
}

// A value cached by the first call would fail the second check. The variable is unset again before
// the test ends, so it doesn't reach later tests in the same process.
TEST(AppDataDirOverride, ReadsTheVariableEachTime) {
  ::setenv(kAppDataDirVariable, "  /tmp/zarvo-override ", 1);
  EXPECT_EQ(app_data_dir_override(), std::filesystem::path("/tmp/zarvo-override"));
  ::unsetenv(kAppDataDirVariable);
  EXPECT_EQ(app_data_dir_override(), std::nullopt);
}

TEST(AppHandle, ShellDirectoriesIgnoreTheWorkspaceOverride) {
  ::setenv(kAppDataDirVariable, "/tmp/zarvo-override", 1);
  // The variable is set before the handle is built and while it is queried, so the override would
  // show if either moment consulted it.
  AppHandle app = AppHandle::for_test({.app_data = "/fixed/data"});
  EXPECT_EQ(app.app_data_dir().value(), std::filesystem::path("/fixed/data"));
  ::unsetenv(kAppDataDirVariable);
}

// A directory without a value becomes an error that carries failure_message. The cache directory
// isn't mentioned in the options at all and fails as well, while app_data keeps working.
TEST(AppHandle, TestDirectoriesCanFail) {
  AppHandle app = AppHandle::for_test(
      {.app_data = "/fixed/data", .resource = std::nullopt, .failure_message = "no resources"});
  EXPECT_EQ(app.app_data_dir().value(), std::filesystem::path("/fixed/data"));
  auto resources = app.resource_dir();
  ASSERT_FALSE(resources.has_value());
  EXPECT_EQ(resources.error().message(), "no resources");
  EXPECT_FALSE(app.app_cache_dir().has_value());
}

TEST(AppHandle, PackageFacts) {
  AppHandle app = AppHandle::for_test({});
  EXPECT_EQ(app.package_info().name, "Zarvo");
  // Written out as a literal, so a version change has to be made here too.
  EXPECT_EQ(app.package_info().version, "1.16.2");
  EXPECT_EQ(app.package_info().crate_name, "zarvo");
}

TEST(AppHandle, EventsKeepTheirPayloadKeyOrder) {
  auto sink = std::make_shared<RecordingEventSink>();
  AppHandle app = AppHandle::for_test({}, sink);
  // ordered_json keeps insertion order, so zeta stays ahead of alpha; plain json sorts its keys,
  // so the second payload comes out with alpha first. Comparing the dumped text makes that order
  // visible.
  nlohmann::ordered_json ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = "two";
  ASSERT_TRUE(app.emit("ordered-event", ordered).has_value());
  nlohmann::json sorted = {{"zeta", 1}, {"alpha", nullptr}};
  ASSERT_TRUE(app.emit("sorted-event", sorted).has_value());

  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "ordered-event");
  EXPECT_EQ(events[0].payload.dump(), R"({"zeta":1,"alpha":"two"})");
  EXPECT_EQ(events[1].payload.dump(), R"({"alpha":null,"zeta":1})");
  EXPECT_EQ(sink->events_named("sorted-event").size(), 1u);
}

TEST(AppHandle, FailingSinkRefusesEvents) {
  auto sink = std::make_shared<RecordingEventSink>();
  AppHandle app = AppHandle::for_test({}, sink);
  // The handle shares this sink, so a failure set here takes effect on the next emit, and clearing
  // it lets the same handle deliver again.
  sink->set_failure(Error("window closed"));
  auto status = app.emit("engine-status-update", {{"engine", "vision"}});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "window closed");
  // A refused event leaves no record, so tests that count events see only those that were
  // accepted.
  EXPECT_TRUE(sink->events().empty());
  sink->set_failure(std::nullopt);
  EXPECT_TRUE(app.emit("engine-status-update", {{"engine", "vision"}}).has_value());
}

TEST(AppHandle, NotificationsAreRecorded) {
  auto sink = std::make_shared<RecordingEventSink>();
  AppHandle app = AppHandle::for_test({}, sink);
  app.notify("Ingestion Complete", "Finished processing \"clip\"");
  auto notes = sink->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Ingestion Complete");
  EXPECT_EQ(notes[0].body, "Finished processing \"clip\"");
}

TEST(RecordingEventSink, WaitsForEventsFromOtherThreads) {
  auto sink = std::make_shared<RecordingEventSink>();
  AppHandle app = AppHandle::for_test({}, sink);
  // The thread works on its own copy of the handle, which still emits into the same sink.
  std::thread emitter([app] {
    for (int i = 0; i < 3; ++i) (void)app.emit("tick", {{"n", i}});
  });
  // The 60 seconds only bound a hang on a slow machine; the wait for "never" below uses 1 ms
  // because it is meant to run out.
  auto ticks = sink->wait_for("tick", 3, 60s);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  emitter.join();
  ASSERT_TRUE(ticks.has_value());
  EXPECT_EQ((*ticks)[2].payload["n"], 2);
  EXPECT_FALSE(sink->wait_for("never", 1, 1ms).has_value());
}

TEST(NdjsonFileEventSink, AppendsOneLinePerEvent) {
  // The process id keeps test programs that run at the same time from writing to one file.
  auto path = std::filesystem::temp_directory_path() /
              ("zarvo-events-" + std::to_string(::getpid()) + ".ndjson");
  // The sink appends, so a file left over under the same name would add to the three lines counted
  // below.
  std::filesystem::remove(path);
  {
    // This sink is destroyed at the end of the block, so the second open meets an existing file
    // and has to add to it rather than truncate it.
    auto sink = NdjsonFileEventSink::open(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    ASSERT_TRUE((*sink)->emit("first", nlohmann::json{{"b", 1}, {"a", "x"}}).has_value());
    nlohmann::ordered_json payload;
    payload["percentage"] = 50;
    payload["status"] = "Downloading";
    // nlohmann's default dump would write this number as 1e-05 and throw on the invalid byte in
    // the next field. The log has to show 0.00001 and put U+FFFD in place of the byte.
    payload["progress"] = 0.00001;
    payload["raw"] = std::string("bad\xff");
    ASSERT_TRUE((*sink)->emit("second", payload).has_value());
  }
  {
    auto again = NdjsonFileEventSink::open(path);
    ASSERT_TRUE(again.has_value());
    // A null payload still gets its key, so every line has both "event" and "payload".
    ASSERT_TRUE((*again)->emit("third", nullptr).has_value());
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"event":"first","payload":{"a":"x","b":1}})");
  EXPECT_EQ(lines[1], R"({"event":"second","payload":{"percentage":50,"status":"Downloading","progress":0.00001,"raw":"bad�"}})");
  EXPECT_EQ(lines[2], R"({"event":"third","payload":null})");
  std::filesystem::remove(path);
}

// The parent directory doesn't exist, and open must report that instead of returning a sink that
// loses its events.
TEST(NdjsonFileEventSink, UnopenablePathIsAnError) {
  auto sink = NdjsonFileEventSink::open("/nonexistent/dir/events.ndjson");
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().message().find("failed to open event log"), std::string::npos);
}

struct MediaWorkerStateForTest {
  int generation = 0;
};
// State is looked up by C++ type, and this one is never registered with success: the only attempt
// passes a null pointer.
struct NeverManaged {};

TEST(ManagedState, FirstRegistrationWinsAndCopiesShareIt) {
  AppHandle app = AppHandle::for_test({});
  auto first = std::make_shared<MediaWorkerStateForTest>();
  first->generation = 1;
  // The first object of a type stays. The second is refused, not swapped in, so pointers already
  // handed out remain the current ones. A null pointer is refused even though its type is still
  // free.
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<MediaWorkerStateForTest>()));
  EXPECT_FALSE(app.manage(std::shared_ptr<NeverManaged>()));

  // Copying the handle doesn't copy the state: both lookups return the very object registered
  // through `app`.
  AppHandle copy = app;
  EXPECT_EQ(copy.state<MediaWorkerStateForTest>(), first);
  EXPECT_EQ(copy.try_state<MediaWorkerStateForTest>().value(), first);

  // For a missing type, state gives a null pointer, while try_state gives a kNotFound error that
  // names the type, which tells the caller what was not registered.
  EXPECT_EQ(app.state<NeverManaged>(), nullptr);
  auto missing = app.try_state<NeverManaged>();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_NE(missing.error().message().find("NeverManaged"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::platform::shell
