// The desktop shell: one window hosting a web view that shows the page compiled into the program
// and carries the bridge between the page and App. The shell's inner working is per platform
// (shell/linux/ for GTK and WebKitGTK); this header is what the entry relies on.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vantrelo {

class App;

struct RgbaColour {
  int red = 0;
  int green = 0;
  int blue = 0;
  int alpha = 255;
};

struct ShellSettings {
  std::string title;
  int width = 0;   // logical pixels
  int height = 0;  // logical pixels
  bool resizable = true;
  bool frameless = false;
  // The window's own colour; with alpha 0 the web view's default background is transparent too.
  RgbaColour background;
  // Where the page files compiled into the program live (a resource path on Linux).
  std::string pageRoot;
  // Where the window icon's images live, named <size>.png (a resource path on Linux).
  std::string iconRoot;
  // The CSS property and value that mark an element as a window-drag handle.
  std::string dragMarkerProperty;
  std::string dragMarkerValue;
  // Single-instance lock id; empty means no lock.
  std::string instanceLockId;
  // This process's arguments (program name excluded), forwarded to a running instance.
  std::vector<std::string> arguments;
};

// Creates and shows the window, runs it and returns when it has closed or the program asked to
// quit. Returns an error only when the shell cannot start. `app` is the one bound object: its
// exported methods become page calls and its `startup` runs once on a task of its own.
Status run(const ShellSettings& settings, App& app);

// Shows why the shell could not start in a box of its own, titled `title`, and waits until it is
// dismissed: the program has no console, so its standard error is read by nobody. Nothing is
// shown where no display can be reached.
void showStartFailure(const std::string& title, const std::string& text);

}  // namespace vantrelo
