// xudp-server: a VLESS server for XUDP (command 3) whose answers name the peer they came from,
// which the packaged proxy server does not do; other VLESS requests go on to a full server
// behind it. A developer and test tool, not shipped. Its configuration, which holds user ids,
// comes from standard input only (see config.h).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/xudp-server/config.h"
#include "tools/xudp-server/front.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: xudp-server < CONFIGURATION (JSON, see tools/xudp-server/config.h)\n",
               stderr);
    return 2;
  }
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > xudpserver::kMaxConfigSize) break;
  }
  auto config = xudpserver::readConfig(text);
  text.assign(text.size(), '\0');
  if (!config) {
    std::fprintf(stderr, "xudp-server: %s\n", config.error().text.c_str());
    return 1;
  }
  return xudpserver::serve(*config);
}
