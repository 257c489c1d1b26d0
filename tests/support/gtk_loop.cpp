/*
 * Runs the GTK main loop on a thread that `start` creates and feeds it closures through GLib's
 * default main context. `start` hands the loop out only after that thread has reported GTK ready.
 * `call` is `post` plus a promise, and the destructor stops the loop with a posted task too.
 */
#include "support/gtk_loop.hpp"

#include <gtk/gtk.h>

#include <future>

namespace velmorin::test {

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<UniqueFunction<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<UniqueFunction<void()>*>(data); }

}  // namespace

Result<std::shared_ptr<GtkLoop>> GtkLoop::start() {
  auto loop = std::make_shared<GtkLoop>();
  std::promise<bool> ready;
  auto ok_future = ready.get_future();
  loop->thread_ = std::thread([&ready] {
    if (!gtk_init_check(nullptr, nullptr)) {
      ready.set_value(false);
      return;
    }
    ready.set_value(true);
    gtk_main();
  });
  if (!ok_future.get()) {
    loop->thread_.join();
    return Error("GTK could not open the display");
  }
  loop->started_ = true;
  return loop;
}

GtkLoop::~GtkLoop() {
  // False when GTK did not start: no loop runs then, and `start` has already joined the thread.
  if (started_) {
    auto quit = post([] { gtk_main_quit(); });
    (void)quit;
  }
  if (thread_.joinable()) thread_.join();
}

Result<void> GtkLoop::post(UniqueFunction<void()> task) {
  auto* carried = new UniqueFunction<void()>(std::move(task));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, carried, drop_task);
  return ok();
}

void GtkLoop::call(const std::function<void()>& f) {
  std::promise<void> done;
  auto finished = done.get_future();
  (void)post([&] {
    f();
    done.set_value();
  });
  finished.get();
}

}  // namespace velmorin::test
