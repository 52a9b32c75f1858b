#include "shell/linux/elevated_toolkit.h"

#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/private_runtime.h"

namespace vantrelo::shell::gtk {
namespace {

// Each names code to load, a place to load it from, or a place where root would write.
constexpr const char* kRemoved[] = {
    // GTK and GDK
    "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_EXE_PREFIX", "GTK_DATA_PREFIX", "GTK_IM_MODULE",
    "GTK_IM_MODULE_FILE", "GTK_THEME", "GTK_DEBUG", "GTK_RC_FILES", "GTK2_RC_FILES",
    "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR", "GDK_DEBUG",
    // GLib, GIO, GSettings, GObject introspection
    "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GIO_USE_VFS", "GIO_USE_VOLUME_MONITOR",
    "GSETTINGS_BACKEND", "GSETTINGS_SCHEMA_DIR", "GI_TYPELIB_PATH", "DBUS_SYSTEM_BUS_ADDRESS",
    // WebKit and GStreamer (the web and network processes are started from here)
    "WEBKIT_EXEC_PATH", "WEBKIT_INJECTED_BUNDLE_PATH", "WEBKIT_INSPECTOR_SERVER",
    "WEBKIT_INSPECTOR_HTTP_SERVER", "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0",
    "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SCANNER",
    "GST_PLUGIN_SCANNER_1_0", "GST_REGISTRY", "GST_REGISTRY_1_0",
    // Graphics drivers and their caches
    "LIBGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES",
    "__GLX_VENDOR_LIBRARY_NAME", "GBM_BACKENDS_PATH", "LIBVA_DRIVERS_PATH", "VDPAU_DRIVER_PATH",
    "MESA_SHADER_CACHE_DIR",
    // Xlib's locale modules, fonts (a configuration names the cache directory written to),
    // C library loaders, TLS
    "XLOCALEDIR", "FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT", "LD_PRELOAD",
    "LD_LIBRARY_PATH", "LD_AUDIT", "GCONV_PATH", "LOCPATH", "NLSPATH", "HOSTALIASES",
    "OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES", "SSL_CERT_FILE", "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
    // The caller's directories: configuration, data and cache are root's own here
    "XDG_CACHE_HOME", "XDG_STATE_HOME", "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
    "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"};

// Needed by the default browser, which runs as the user; root's own values here.
constexpr const char* kKeptForTheUser[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS",
                                           "XDG_CONFIG_DIRS"};

void refuseModulesFromSettings() {
  // A string setting is validated against its property's character sets whenever a value
  // arrives from XSETTINGS, a settings.ini or a theme: with none allowed, every character of a
  // module list turns into the list separator and no module is named. The property lives as
  // long as the class, and so do these strings.
  auto* settingsClass = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));
  GParamSpec* spec = g_object_class_find_property(settingsClass, "gtk-modules");
  if (spec != nullptr && G_IS_PARAM_SPEC_STRING(spec)) {
    auto* text = G_PARAM_SPEC_STRING(spec);
    text->cset_first = g_strdup("");
    text->cset_nth = g_strdup("");
    text->substitutor = G_SEARCHPATH_SEPARATOR;
  }
}

}  // namespace

void prepareElevatedEnvironment() {
  for (const char* name : kKeptForTheUser) {
    if (const char* value = std::getenv(name)) {
      ::setenv((std::string("VANTRELO_USER_") + name).c_str(), value, 0);
      ::unsetenv(name);
    }
  }
  for (const char* name : kRemoved) ::unsetenv(name);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    ::setenv("HOME", entry.pw_dir, 1);
  }
  // X11 only: the Wayland socket lies in the caller's runtime directory.
  ::setenv("GDK_BACKEND", "x11", 1);
  // No accessibility bus: its address is a property of the display's root window.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // Root's own runtime directory (the relaunch has made it already; a root process started
  // otherwise gets one here).
  const std::string runtime = platform::privateRuntimeDirectory();
  if (runtime.empty()) {
    // Nothing goes into a directory that is not root's own; libraries then use their defaults.
    ::unsetenv("XDG_RUNTIME_DIR");
    return;
  }
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // No session bus: without an address GLib would take the one published on the display or
  // start a bus of its own. This one names nothing, in root's private runtime directory (WebKit
  // binds the directory of the bus into its sandbox, so it must exist).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime + "/no-session-bus").c_str(), 1);
}

bool startToolkit(bool elevated) {
  if (!elevated) return gtk_init_check(nullptr, nullptr);
  refuseModulesFromSettings();
  // GTK loads the modules that a display's XSETTINGS names when it sees the display opened;
  // a display that GDK opened before GTK started is not announced again.
  if (!gdk_init_check(nullptr, nullptr)) return false;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // Set by the application: no later XSETTINGS change replaces it.
  g_object_set(gtk_settings_get_default(), "gtk-modules", "", nullptr);
  return true;
}

}  // namespace vantrelo::shell::gtk
