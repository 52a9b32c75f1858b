/*
 * Connects handlers to a web view that decide navigations, refuse new windows, suppress the
 * context menu and swallow browser keys. A navigation to a page address loads; any other is
 * refused, then logged or handed to openWithDefaultHandler, depending on whether the user caused
 * it. Key presses go through isBrowserAccelerator, whose true result stops the event before the
 * view handles it. The handlers keep no state between calls.
 */
#include "shell/linux/web_view_policy.h"

#include <string>

#include "shell/linux/system_open.h"
#include "shell/page_files.h"

namespace vantrelo::shell::gtk {
namespace {

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A std::string must not be built from a null pointer, so a missing URI becomes empty text.
      const std::string address = uri != nullptr ? uri : "";
      if (isPageAddress(address)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      // Refused ahead of both branches below, so the view stays on its page whatever becomes of
      // the address.
      webkit_policy_decision_ignore(decision);
      // Only a click (or key) of the user's sends an address out; one that script started on
      // its own, from a timer or a frame it made, goes nowhere. The page's policy allows no
      // frames, so a navigation that reaches here comes from the top document.
      if (!webkit_navigation_action_is_user_gesture(action)) {
        logRefusedAddress(address, "navigation", "not started by the user");
      } else {
        openWithDefaultHandler(address, "navigation");
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses of our own origin: WebKit's default
  }
}

// A null widget tells WebKit that no view was made, so a request for a new window ends here.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  // TRUE marks the menu as handled, which keeps WebKit from showing its own.
  return TRUE;
}

gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  return isBrowserAccelerator(event->keyval, static_cast<GdkModifierType>(event->state));
}

}  // namespace

bool isBrowserAccelerator(guint keyval, GdkModifierType state) {
  const bool ctrl = (state & GDK_CONTROL_MASK) != 0;
  const bool shift = (state & GDK_SHIFT_MASK) != 0;
  const bool alt = (state & GDK_MOD1_MASK) != 0;
  // These keys match with any modifiers, so Shift+F5 is caught as well as F5.
  switch (keyval) {
    case GDK_KEY_F3:
    case GDK_KEY_F5:
    case GDK_KEY_F7:
    case GDK_KEY_F11:
    case GDK_KEY_F12:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
      return true;
    default:
      break;
  }
  if (alt && (keyval == GDK_KEY_Left || keyval == GDK_KEY_Right || keyval == GDK_KEY_Home)) {
    return true;
  }
  // From here on a key counts only with Ctrl; a plain r or 0 is typing and must reach the page.
  if (!ctrl) return false;
  // With Shift or Caps Lock the keyval can be the capital letter, so it is lowered first:
  // Ctrl+Shift+R arrives as R and matches r.
  switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_r:
    case GDK_KEY_p:
    case GDK_KEY_f:
    case GDK_KEY_g:
    case GDK_KEY_s:
    case GDK_KEY_u:
    case GDK_KEY_o:
    case GDK_KEY_plus:
    case GDK_KEY_minus:
    case GDK_KEY_equal:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return true;
    case GDK_KEY_i:
    case GDK_KEY_j:
    case GDK_KEY_c:
      return shift;  // developer tools; plain Ctrl+C stays copy
    default:
      return false;
  }
}

void applyWebViewPolicy(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_caret_browsing(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
}

}  // namespace vantrelo::shell::gtk
