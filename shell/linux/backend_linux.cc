// The GTK 3 and WebKitGTK 4.1 backend of the shell: the window, the web view serving the page
// from the program's resources, the page scripts and the runtime operations.
//
// Threads: GTK, WebKit and every object below live on the main thread, which runs the main loop
// for the whole run. The start-up hook runs on a thread of its own; page calls run on tasks of
// the bridge target's. Both reach the window only through onMainThread().
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>

#include "shell/backend.h"
#include "shell/linux/gtk_shell_ops.h"
#include "shell/linux/page_scheme.h"
#include "shell/linux/script_channels.h"
#include "shell/linux/web_sandbox.h"
#include "shell/linux/web_view_footprint.h"
#include "shell/linux/web_view_policy.h"
#include "shell/page_files.h"
#include "shell/single_instance.h"

namespace vantrelo::shell {
namespace {

constexpr std::array<int, 6> kIconSizes = {256, 128, 64, 48, 32, 16};

std::string workingDirectory() {
  std::string path(4096, '\0');
  if (::getcwd(path.data(), path.size()) == nullptr) return {};
  path.resize(path.find('\0'));
  return path;
}

void setIcon(GtkWindow* window, const std::string& iconRoot) {
  GList* icons = nullptr;
  for (const int size : kIconSizes) {
    const std::string path = iconRoot + "/" + std::to_string(size) + ".png";
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) {
      icons = g_list_append(icons, icon);
    }
  }
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// Where the display offers an alpha visual and the background colour is see-through, the window
// takes that visual so that what the page leaves unpainted shows the desktop; elsewhere the
// window's own background is the colour made opaque (black for the program).
void setBackground(GtkWidget* window, const RgbaColour& colour) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  const bool translucent =
      colour.alpha < 255 && rgba != nullptr && gdk_screen_is_composited(screen);
  if (translucent) gtk_widget_set_visual(window, rgba);
  const double alpha = translucent ? colour.alpha / 255.0 : 1.0;
  const std::string css = "#vantrelo-window { background-color: rgba(" +
                          std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
                          std::to_string(colour.blue) + "," + std::to_string(alpha) + "); }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_widget_set_name(window, "vantrelo-window");
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The window's own title bar (client-side decoration), so that the outer size is the one given
// under any window manager: a window manager's title bar would be added around the content, of
// a height the program cannot know. Its shadow and resize margins are taken off and its border
// is one pixel, so the window is exactly title bar, border and content. The content's size
// request leaves out the border's top pixel, which GTK draws under the bar and gives the view.
constexpr int kBorder = 1;
// With the bottom border, what a system title bar takes of the outer height (40 pixels), so
// that the page's 720-pixel layout fits under it in a 760-pixel window.
constexpr int kTitleBarHeight = 39;

// Returns the bar's height as measured.
int addTitleBar(GtkWindow* window, const ShellSettings& settings) {
  gtk_widget_set_name(GTK_WIDGET(window), "vantrelo-window");  // before the bar is measured
  GtkWidget* bar = gtk_header_bar_new();
  GtkHeaderBar* header = GTK_HEADER_BAR(bar);
  gtk_header_bar_set_title(header, settings.title.c_str());
  gtk_header_bar_set_show_close_button(header, TRUE);
  gtk_header_bar_set_decoration_layout(
      header, settings.resizable ? "menu:minimize,maximize,close" : "menu:minimize,close");
  gtk_window_set_titlebar(window, bar);
  gtk_widget_show(bar);

  const std::string border = std::to_string(kBorder) + "px";
  const std::string height = std::to_string(kTitleBarHeight) + "px";
  const std::string css =
      "#vantrelo-window decoration, #vantrelo-window.solid-csd decoration { margin: 0; "
      "padding: 0; box-shadow: none; border-radius: 0; border: " +
      border +
      " solid rgba(0, 0, 0, 0.45); }"
      "#vantrelo-window.solid-csd { padding: 0; margin: 0; box-shadow: none; border-width: 0; }"
      "#vantrelo-window headerbar { border-radius: 0; min-height: " +
      height +
      "; padding-top: 0; padding-bottom: 0; border-top-width: 0; border-bottom-width: 0; }"
      "#vantrelo-window headerbar button { min-height: 24px; margin-top: 0; margin-bottom: 0; "
      "padding-top: 0; padding-bottom: 0; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)),
                                            GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height(bar, &minimum, &natural);
  return std::max(minimum, natural);
}

WebKitWebView* createWebView(const ShellSettings& settings, std::shared_ptr<BridgeTarget> target,
                             GtkWindow* window) {
  // Ephemeral: the program keeps no cookies, cache or storage between runs.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  gtk::enableWebSandbox(context);
  gtk::registerPageScheme(context, settings.pageRoot);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  gtk::installPageScripts(content, settings, std::move(target), window);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  gtk::applyWebViewPolicy(view);
  gtk::applySmallPageSettings(view);
  const GdkRGBA background{settings.background.red / 255.0, settings.background.green / 255.0,
                           settings.background.blue / 255.0, settings.background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  return view;
}

}  // namespace

Status runBackend(const ShellSettings& settings, std::shared_ptr<BridgeTarget> target) {
  std::unique_ptr<SingleInstance> instance;
  if (!settings.instanceLockId.empty()) {
    instance =
        SingleInstance::acquire(settings.instanceLockId, {settings.arguments, workingDirectory()});
    if (instance->role() == SingleInstance::Role::forwarded) return ok();
  }

  gtk::applySmallPageEnvironment();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return fail(std::string("cannot open display: ") + (display != nullptr ? display : ""));
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtkWindow = GTK_WINDOW(window);
  gtk_window_set_title(gtkWindow, settings.title.c_str());
  gtk_window_set_decorated(gtkWindow, settings.frameless ? FALSE : TRUE);
  const int titleBarHeight = settings.frameless ? 0 : addTitleBar(gtkWindow, settings);
  const int border = settings.frameless ? 0 : kBorder;
  gtk_window_set_resizable(gtkWindow, settings.resizable ? TRUE : FALSE);
  // The default size is the content's: the title bar and the border come around it.
  const int contentWidth = std::max(1, settings.width - 2 * border);
  const int contentHeight = std::max(1, settings.height - titleBarHeight - 2 * border);
  gtk_window_set_default_size(gtkWindow, contentWidth, contentHeight);
  gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER);
  setIcon(gtkWindow, settings.iconRoot);
  setBackground(window, settings.background);

  auto ops = std::make_shared<gtk::GtkShellOps>(gtkWindow);
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        (*static_cast<std::shared_ptr<gtk::GtkShellOps>*>(data))->windowClosed();
        gtk_main_quit();
      }),
      new std::shared_ptr<gtk::GtkShellOps>(ops),
      [](gpointer data, GClosure*) {
        delete static_cast<std::shared_ptr<gtk::GtkShellOps>*>(data);
      },
      static_cast<GConnectFlags>(0));

  WebKitWebView* view = createWebView(settings, target, gtkWindow);
  // Not resizable: the window takes the size of its content, which is the outer size less the
  // title bar.
  if (!settings.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view), contentWidth, contentHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, std::string(kStartAddress).c_str());

  // The start-up hook may outlive the window (a dialog it waits for, a slow service): it holds
  // the target and the operations, which turn into no-ops once the window has gone.
  std::thread([target, ops] { target->startup(ops.get()); }).detach();

  gtk_main();
  return ok();
}

}  // namespace vantrelo::shell
