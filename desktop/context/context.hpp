// The application context the shell is built from: configuration, permission table, the embedded
// web interface behind its provider, and the window icon. Built once, on a thread of its own.
#pragma once

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "desktop/assets/asset_provider.hpp"
#include "desktop/context/app_config.hpp"
#include "desktop/context/permissions.hpp"

namespace halvora::desktop::context {

struct AppContext {
  AppConfig config;
  const PermissionTable* permissions = nullptr;
  const WindowIcon* icon = nullptr;
  std::unique_ptr<assets::AssetProvider> assets;
};

inline constexpr std::size_t kContextThreadStack = std::size_t{8} << 20;  // 8 MiB

AppContext generate_context(assets::EmbeddedAssets assets);

// Runs generate_context on a new thread with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack: …" or when the context cannot be built.
Result<AppContext> generate_context_on_thread(assets::EmbeddedAssets assets);

}  // namespace halvora::desktop::context
