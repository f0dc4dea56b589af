/*
 * Runs build_app_context on a thread with a fixed stack size and hands its result back through a
 * shared slot. The caller creates the slot, starts the thread and joins it before reading the
 * slot; the thread fills in either the context or an error text.
 */
#include "context_thread.hpp"

#include <pthread.h>

#include <exception>
#include <memory>

#include "base/error.hpp"

namespace qv {

namespace {

// Shared by the starting thread and the context thread; whichever lets go last frees it.
struct ResultSlot {
  explicit ResultSlot(AssetTable a) : assets(std::move(a)) {}
  AssetTable assets;
  std::optional<AppContext> context;
  std::string error;
};

void context_build_trampoline(ResultSlot& slot) {
  try {
    slot.context.reset();
    slot.context.emplace(build_app_context(std::move(slot.assets)));
  } catch (const std::exception& e) {
    // No exception may leave a thread's start function, so failures travel back as text and
    // context stays empty.
    slot.error = e.what();
  } catch (...) {
    slot.error = "unknown failure";
  }
}

extern "C" void* context_thread_main(void* arg) {
  std::unique_ptr<std::shared_ptr<ResultSlot>> share(static_cast<std::shared_ptr<ResultSlot>*>(arg));
  context_build_trampoline(**share);
  return nullptr;  // `share` released here
}

}  // namespace

std::optional<AppContext> build_app_context_on_thread(AssetTable assets, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<AppContext> {
    if (error) *error = "failed to build the application context: " + text;
    return std::nullopt;
  };
  auto slot = std::make_shared<ResultSlot>(std::move(assets));

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  if (int rc = pthread_attr_setstacksize(&attr, kContextThreadStackSize); rc != 0) {
    pthread_attr_destroy(&attr);
    return fail(os_error_text(rc));
  }
  // pthread_create passes a single raw pointer, so the shared_ptr itself goes on the heap. The new
  // thread takes ownership of it; if no thread starts, it must be deleted here.
  auto* share = new std::shared_ptr<ResultSlot>(slot);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &context_thread_main, share);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete share;
    if (error) *error = "unable to create thread with 8MiB stack: " + os_error_text(rc);
    return std::nullopt;
  }
  if (int jrc = pthread_join(thread, nullptr); jrc != 0) return fail(os_error_text(jrc));

  if (!slot->context) return fail(slot->error.empty() ? "the builder produced nothing" : slot->error);
  // A member reached through a pointer is not moved implicitly on return, hence the std::move.
  return std::move(slot->context);
}

}  // namespace qv
