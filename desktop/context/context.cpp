/*
 * Gathers the configuration, permission table, icon and asset provider into one AppContext, on a
 * helper thread whose stack size is set explicitly. Caller and helper share a ThreadJob: the
 * helper writes a result or an exception into it, and the caller joins the thread before turning
 * either into a Result.
 */
#include "desktop/context/context.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace halvora::desktop::context {

AppContext generate_context(assets::EmbeddedAssets assets) {
  AppContext ctx;
  ctx.config = app_config();
  ctx.permissions = &permission_table();
  ctx.icon = &default_window_icon();
  ctx.assets = std::make_unique<assets::AssetProvider>(assets);
  return ctx;
}

namespace {

struct ThreadJob {
  assets::EmbeddedAssets assets;
  std::optional<AppContext> result;
  std::exception_ptr error;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-context");
  // An exception leaving a thread's start function would end the process, so it is stored in the
  // job and read after the join.
  try {
    job->result.emplace(generate_context(job->assets));
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Result<AppContext> generate_context_on_thread(assets::EmbeddedAssets assets) {
  // The thread works on this stack variable, so nothing may return between a successful
  // pthread_create and the join.
  ThreadJob job{assets, std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.error || !job.result) {
    std::string why = "unknown error";
    try {
      if (job.error) std::rethrow_exception(job.error);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    return fail("the generated application context failed during its creation: " + why);
  }
  return std::move(*job.result);
}

}  // namespace halvora::desktop::context
