// Owns the display's XSETTINGS selection the way any client of the display can, and publishes
// the string settings given (Gtk/Modules naming a module, Net/ThemeName naming a theme). Prints
// "published" once the settings are on the display, then holds them until it is stopped.
//
//   xsettings_publisher NAME=VALUE...
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putPadded(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// The XSETTINGS property, little-endian: header, then each string setting.
std::vector<uint8_t> settingsProperty(const std::vector<std::pair<std::string, std::string>>& all) {
  std::vector<uint8_t> out = {0, 0, 0, 0};  // byte order LSBFirst, padding
  put32(out, 1);                            // serial
  put32(out, static_cast<uint32_t>(all.size()));
  for (const auto& [name, value] : all) {
    out.push_back(1);  // type: string
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(name.size()));
    out.push_back(static_cast<uint8_t>(name.size() >> 8));
    putPadded(out, name);
    put32(out, 1);  // last change serial
    put32(out, static_cast<uint32_t>(value.size()));
    putPadded(out, value);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> all;
  for (int i = 1; i < argc; ++i) {
    const std::string setting = argv[i];
    const auto equals = setting.find('=');
    if (equals == std::string::npos) return 2;
    all.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
  }
  if (all.empty()) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::cerr << "cannot open the display" << std::endl;
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection =
      XInternAtom(display, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
  const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
  const auto data = settingsProperty(all);
  XChangeProperty(display, window, settings, settings, 8, PropModeReplace, data.data(),
                  static_cast<int>(data.size()));
  XSetSelectionOwner(display, selection, window, CurrentTime);
  XSync(display, False);
  if (XGetSelectionOwner(display, selection) != window) {
    std::cerr << "cannot own "
              << "_XSETTINGS_S" << screen << std::endl;
    return 1;
  }
  std::cout << "published" << std::endl;
  while (true) ::pause();
}
