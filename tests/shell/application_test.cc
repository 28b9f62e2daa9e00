// The headless shell application: what it refuses to build, and the handle,
// path resolver and managed state it gives its holders.
#include "shell/application.h"

#include <memory>

#include <gtest/gtest.h>

#include "platform/shell/app_paths.h"

namespace zarvo::shell {
namespace {

namespace fs = std::filesystem;
using platform::shell::FixedAppPaths;

// Starts from the product's real context and removes just the two things that build() refuses.
// Each call makes a new context, so a test can alter or move its own.
ShellContext headless_context() {
  ShellContext context = build_shell_context();
  context.config.app.windows.clear();
  context.config.app.tray_icon.reset();
  return context;
}

TEST(ShellApplicationTest, BuildsOnlyWithoutWindowsAndTrayIcon) {
  auto with_window = AppBuilder().build(build_shell_context());
  ASSERT_FALSE(with_window);
  EXPECT_EQ(with_window.error().message(),
            "this shell has no windowing system and cannot create window \"main\"");

  ShellContext with_tray = headless_context();
  // Starting from the headless context leaves the tray icon as the only possible reason for the
  // refusal.
  with_tray.config.app.tray_icon = TrayIconSettings{.id = "main", .icon_path = "icons/32x32.png"};
  auto tray = AppBuilder().build(std::move(with_tray));
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().message(), "this shell has no windowing system and cannot show a tray icon");

  auto app = AppBuilder().build(headless_context());
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(app->context().config.app.windows.empty());
  EXPECT_FALSE(app->context().config.app.tray_icon.has_value());
  // Everything else of the context is kept as built.
  EXPECT_TRUE(app->context().authority == headless_context().authority);
}

TEST(ShellApplicationTest, HandleTakesPackageFactsAndDirectoriesFromTheContext) {
  ShellContext context = headless_context();
  // The four values all differ from each other, so a fact taken from the wrong field shows up. The
  // crate name comes from the package and the other three from the config.
  context.config.identifier = "org.example.headless-test";
  context.config.product_name = "Product";
  context.config.version = "9.8.7";
  context.package.package_name = "product-pkg";
  auto app = AppBuilder().build(std::move(context));
  ASSERT_TRUE(app) << app.error().message();
  const platform::shell::AppHandle& handle = app->handle();
  EXPECT_EQ(handle.package_info().name, "Product");
  EXPECT_EQ(handle.package_info().version, "9.8.7");
  EXPECT_EQ(handle.package_info().crate_name, "product-pkg");
  // The default builder follows the system layout named after the identifier.
  auto data = handle.app_data_dir();
  ASSERT_TRUE(data) << data.error().message();
  // Only the last path component is compared, because the folders above it depend on the system
  // and the user.
  EXPECT_EQ(data->filename(), "org.example.headless-test");
  auto cache = handle.app_cache_dir();
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->filename(), "org.example.headless-test");

  // The unchanged context keeps the product's own facts.
  auto product = AppBuilder().build(headless_context());
  ASSERT_TRUE(product);
  EXPECT_EQ(product->handle().package_info().name, "Zarvo");
  EXPECT_EQ(product->handle().package_info().version, "1.16.2");
  EXPECT_EQ(product->handle().package_info().crate_name, "zarvo");
}

TEST(ShellApplicationTest, PathResolverIsManagedStateOverTheGivenDirectories) {
  struct Case {
    std::optional<fs::path> resource;
  };
  // The first case has a resource directory and the second has none, which makes FixedAppPaths
  // answer with its failure message.
  for (const Case& c : {Case{fs::path("/opt/bundle/Contents/Resources")}, Case{std::nullopt}}) {
    auto app = AppBuilder()
                   .paths(std::make_shared<FixedAppPaths>(
                       FixedAppPaths::Dirs{.app_data = "/data/app", .resource = c.resource, .failure_message = "no dir"}))
                   .build(headless_context());
    ASSERT_TRUE(app) << app.error().message();
    // The test registers no resolver itself: build() puts it into the managed state, where holders
    // of the handle find it by its type.
    auto resolver = app->handle().try_state<PathResolver>();
    ASSERT_TRUE(resolver) << resolver.error().message();
    auto resource = (*resolver)->resource_dir();
    if (c.resource) {
      ASSERT_TRUE(resource);
      EXPECT_EQ(*resource, *c.resource);
    } else {
      ASSERT_FALSE(resource);
      EXPECT_EQ(resource.error().message(), "no dir");
    }
    // Checked in both cases, so a missing resource directory must not affect the other
    // directories. The resolver and the handle have to give the same answer.
    EXPECT_EQ((*resolver)->app_data_dir().value(), fs::path("/data/app"));
    EXPECT_EQ(app->handle().app_data_dir().value(), fs::path("/data/app"));
  }
}

TEST(ShellApplicationTest, ReleasingTheApplicationDropsItsManagedState) {
  // Reports its own destruction through the pointer, so the flag must outlive the object; it is
  // declared outside the block for that reason.
  struct Probe {
    explicit Probe(bool* released) : released(released) {}
    ~Probe() { *released = true; }
    bool* released;
  };
  bool released = false;
  // Declared outside the block too, so that this copy of the handle is still there after both
  // application objects are gone.
  std::optional<platform::shell::AppHandle> kept;
  {
    auto app = AppBuilder().build(headless_context());
    ASSERT_TRUE(app);
    // The shared pointer is a temporary and the test keeps no copy. A copy held here would keep
    // the probe alive and leave the flag false.
    ASSERT_TRUE(app->handle().manage(std::make_shared<Probe>(&released)));
    // A moved-from application releases nothing.
    ShellApplication moved = std::move(*app);
    kept = moved.handle();
  }
  // Copies of the handle may outlive the application, but not its state.
  EXPECT_TRUE(released);
  EXPECT_EQ(kept->state<Probe>(), nullptr);
  // The resolver that build() registered goes the same way as state added by the test: looking it
  // up now gives null.
  EXPECT_EQ(kept->state<PathResolver>(), nullptr);
}

}  // namespace
}  // namespace zarvo::shell
