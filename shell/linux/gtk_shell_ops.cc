/*
 * Carries window operations from the calling thread to the GTK main thread as queued tasks, each
 * holding a shared reference to the object. post() and windowClosed() agree through closed_ under
 * mutex_: nothing is queued after closing, and a task queued earlier finds window_ null. A message
 * dialog also blocks its caller on a Waiter until the dialog is destroyed or the window closes.
 */
#include "shell/linux/gtk_shell_ops.h"

#include <algorithm>
#include <string>

#include "shell/linux/main_thread.h"

namespace vantrelo::shell::gtk {
namespace {

GtkMessageType messageType(const std::string& type) {
  if (type == "warning") return GTK_MESSAGE_WARNING;
  if (type == "error") return GTK_MESSAGE_ERROR;
  if (type == "question") return GTK_MESSAGE_QUESTION;
  return GTK_MESSAGE_INFO;
}

const char* iconName(GtkMessageType type) {
  switch (type) {
    case GTK_MESSAGE_WARNING:
      return "dialog-warning";
    case GTK_MESSAGE_ERROR:
      return "dialog-error";
    case GTK_MESSAGE_QUESTION:
      return "dialog-question";
    default:
      return "dialog-information";
  }
}

}  // namespace

// May run twice for one waiter, from the dialog's destroy handler and from windowClosed(); the
// second call changes nothing.
void GtkShellOps::Waiter::finish() {
  std::lock_guard lock(mutex);
  finished = true;
  done.notify_all();
}

bool GtkShellOps::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  onMainThread(std::move(task));
  return true;
}

void centerOnMonitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                           : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // The whole window, its own title bar included (gtk_window_get_size leaves that out).
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
  // GTK reports 1 by 1 until the first allocation, so the window's own size is asked for instead.
  if (width <= 1 || height <= 1) gtk_window_get_size(window, &width, &height);
  // A window larger than the work area keeps its title bar on screen.
  const int x = area.x + std::max(0, (area.width - width) / 2);
  // In a work area starting at 30 and 1000 high, a height of 760 gives 30 + 120 = 150; a height of
  // 1100 gives -50, raised to 0, so y is 30.
  const int y = area.y + std::max(0, (area.height - height) / 2);
  gtk_window_move(window, x, y);
}

void GtkShellOps::centerWindow() {
  post([self = shared_from_this()] {
    if (self->window_ != nullptr) centerOnMonitor(self->window_);
  });
}

void GtkShellOps::showMessageDialog(const MessageDialog& dialog) {
  auto waiter = std::make_shared<Waiter>();
  {
    // Registered before posting: a close after this finishes the waiter, and a close before it
    // makes post() return false.
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
  }
  const bool posted = post([self = shared_from_this(), waiter, dialog] {
    if (self->window_ == nullptr) return waiter->finish();
    const GtkMessageType type = messageType(dialog.type);
    GtkWidget* box = gtk_message_dialog_new(
        self->window_,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_OK, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    // GTK 3 no longer draws the type's icon by itself; the dialog still takes one.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(
        GTK_MESSAGE_DIALOG(box),
        gtk_image_new_from_icon_name(iconName(type), GTK_ICON_SIZE_DIALOG));
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* self_, gint, gpointer) {
                       gtk_widget_destroy(GTK_WIDGET(self_));
                     }),
                     nullptr);
    // Destruction follows both a response and the loss of the parent window, so this one handler
    // releases the caller in either case. The closure owns its heap-held shared_ptr and deletes it
    // when disconnected.
    g_signal_connect_data(
        box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
          (*static_cast<std::shared_ptr<Waiter>*>(data))->finish();
        }),
        new std::shared_ptr<Waiter>(waiter),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Waiter>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(box);
  });
  if (!posted) return;
  std::unique_lock lock(waiter->mutex);
  // The predicate covers a finish() that ran before this wait began, as well as spurious wakeups.
  waiter->done.wait(lock, [&] { return waiter->finished; });
}

void GtkShellOps::quit() {
  post([self = shared_from_this()] {
    if (self->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(self->window_));
  });
}

void GtkShellOps::windowClosed() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters.swap(waiters_);
  }
  window_ = nullptr;
  for (auto& weak : waiters) {
    // Entries are weak, so dialogs whose callers have already returned are skipped here.
    if (auto waiter = weak.lock()) waiter->finish();
  }
}

}  // namespace vantrelo::shell::gtk
