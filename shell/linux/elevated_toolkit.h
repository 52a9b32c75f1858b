// The window's process as root: GTK, GLib and WebKit load no code and write no file because of
// anything that the user who started the program controls (their environment, their display).
#pragma once

namespace vantrelo::shell::gtk {

// Before anything of GTK runs in a root process: removes the variables through which a library
// would load code or write files where the caller says (module paths, loader caches, the caller's
// configuration and cache directories), keeping what the default browser needs under
// VANTRELO_USER_<name> for the handler that runs as the user (shell/linux/system_open.cc). The
// window draws over X11 only; there is no session bus and no accessibility bus, whose addresses
// the display's owner would choose.
void prepareElevatedEnvironment();

// Opens the display and starts GTK; false when the display cannot be opened. When `elevated`,
// GTK loads no module that the display names: the display is opened before GTK watches for new
// displays, and the gtk-modules setting accepts no value from the display's XSETTINGS, a
// settings.ini or a theme (GTK loads such a module as soon as the setting is read).
bool startToolkit(bool elevated);

}  // namespace vantrelo::shell::gtk
