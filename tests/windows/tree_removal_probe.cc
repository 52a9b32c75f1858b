// Runs the web view data folder's removals on what the test script laid out:
//   tree_removal_probe left          the start's removal of what ended runs left
//   tree_removal_probe tree <folder> the removal of the folder at the end of a run
// The removals say on standard error what stayed.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/wide_text_windows.h"
#include "shell/windows/web_data_folder.h"

int main(int argc, char** argv) {
  using namespace vantrelo;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "left" && argc == 2) {
    shell::win::removeLeftWebDataFolders();
    std::puts("done");
    return 0;
  }
  if (mode == "tree" && argc == 3) {
    const bool removed =
        shell::win::removeWebDataFolder(platform::widen(argv[2]), std::chrono::milliseconds(0));
    std::puts(removed ? "removed" : "not removed");
    return 0;
  }
  std::fputs("usage: tree_removal_probe left | tree <folder>\n", stderr);
  return 2;
}
