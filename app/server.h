// One game server as the page receives it.
#pragma once

#include <string>

namespace vantrelo {

struct Server {
  std::string img;
  std::string name;
  std::string desc;
  std::string pop;
  std::string link;
};

}  // namespace vantrelo
