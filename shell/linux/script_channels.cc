/*
 * Puts two scripts into the page and answers what the page posts on two named channels. A bridge
 * message is passed as text to the target, whose answer may come later and from another thread, so
 * it goes back through onMainThread. A runtime message is parsed, acted on and answered before its
 * handler returns.
 */
#include "shell/linux/script_channels.h"

#include <string>

#include "shell/linux/main_thread.h"
#include "shell/linux/system_open.h"
#include "shell/page_files.h"
#include "shell/page_scripts.h"

namespace vantrelo::shell::gtk {
namespace {

// Gives an empty string for a value that is not a string or fails to convert, so callers need no
// null check. The converted text belongs to the caller, hence the g_free.
std::string messageText(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string result(text != nullptr ? text : "");
  g_free(text);
  return result;
}

void addScript(WebKitUserContentManager* content, const std::string& source) {
  const std::string pattern = std::string(kPageOrigin) + "/*";
  const gchar* const allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference to the script, so the one made here is dropped.
  webkit_user_script_unref(script);
}

gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto& target = *static_cast<std::shared_ptr<BridgeTarget>*>(data);
  // Both references are taken before the call because the answer may run after this handler has
  // returned, or at once inside the call. The main-thread task gives them back, so each call needs
  // exactly one answer.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // The reply may come from any thread; the page is answered on the main thread.
  target->call(messageText(value), [target, context, reply](std::string answer) {
    onMainThread([context, reply, answer = std::move(answer)] {
      JSCValue* text = jsc_value_new_string(context, answer.c_str());
      webkit_script_message_reply_return_value(reply, text);
      g_object_unref(text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  return TRUE;
}

void beginWindowMove(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  // The message brings no mouse event, so the drag starts from where the pointer is now.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

gboolean onRuntimeMessage(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<GtkWindow*>(data);
  const RuntimeRequest request = parseRuntimeMessage(messageText(value));
  switch (request.kind) {
    case RuntimeRequest::Kind::openUrl:
      openWithDefaultHandler(request.url, "open-URL call");
      break;
    case RuntimeRequest::Kind::startDrag:
      beginWindowMove(window);
      break;
    case RuntimeRequest::Kind::unknown:
      break;
  }
  // An unknown request is answered too, so the page's promise settles instead of staying pending.
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

}  // namespace

void installPageScripts(WebKitUserContentManager* content, const ShellSettings& settings,
                        std::shared_ptr<BridgeTarget> target, GtkWindow* window) {
  addScript(content, bridgeScript(target->methodNames()));
  addScript(content, runtimeScript(settings.dragMarkerProperty, settings.dragMarkerValue));

  const std::string bridge(kBridgeChannel);
  const std::string runtime(kRuntimeChannel);
  // The connection owns this heap copy of the shared pointer and deletes it on disconnect; the
  // window below is borrowed and must outlive its connection.
  g_signal_connect_data(
      content, ("script-message-with-reply-received::" + bridge).c_str(),
      G_CALLBACK(onBridgeMessage), new std::shared_ptr<BridgeTarget>(target),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<BridgeTarget>*>(data); },
      static_cast<GConnectFlags>(0));
  g_signal_connect(content, ("script-message-with-reply-received::" + runtime).c_str(),
                   G_CALLBACK(onRuntimeMessage), window);
  // Registering opens the channel to the page, so the signal is connected first; otherwise an
  // early message could find no handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge.c_str(),
                                                                         nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, runtime.c_str(),
                                                                         nullptr);
}

}  // namespace vantrelo::shell::gtk
