// Windows: the connection tables name the owning process, so a question is answered by
// describing that process: its image's full path (QueryFullProcessImageNameW) and file name.
// Descriptions are kept by process id and creation time, which together name one process.
#include <windows.h>

#include <string>

#include "engine/process/process_table.h"
#include "engine/win/wide_text.h"

namespace vantun {

namespace {

// Descriptions kept before the oldest are dropped wholesale; far more than a machine runs.
constexpr size_t kMaxDescribed = 4096;

struct Image {
  uint64_t creation = 0;
  std::string path;
};

vantrelo::Result<Image> imageOf(uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr)
    return vantrelo::Error{win::errorText("process " + std::to_string(pid), ::GetLastError())};
  Image image;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user))
    image.creation = uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const BOOL named = ::QueryFullProcessImageNameW(process, 0, path.data(), &size);
  const DWORD error = ::GetLastError();
  ::CloseHandle(process);
  if (!named)
    return vantrelo::Error{win::errorText("image of process " + std::to_string(pid), error)};
  path.resize(size);
  image.path = win::fromWide(path);
  return image;
}

}  // namespace

std::vector<vantrelo::Result<ProcessInfo>> ProcessTable::find(std::span<const Query> queries) {
  std::vector<vantrelo::Result<ProcessInfo>> answers;
  answers.reserve(queries.size());
  for (const auto& query : queries) {
    if (query.pid == 0) {
      answers.push_back(vantrelo::Error{"socket has no owning process"});
      continue;
    }
    auto image = imageOf(query.pid);
    if (!image) {
      answers.push_back(image.error());
      continue;
    }
    const int pid = static_cast<int>(query.pid);
    auto known = described_.find(pid);
    if (known != described_.end() && known->second.startTime == image->creation) {
      ++stats_.known;
      answers.push_back(known->second.info);
      continue;
    }
    ++stats_.passes;
    if (described_.size() >= kMaxDescribed) described_.clear();
    ProcessInfo info;
    info.pid = pid;
    info.path = image->path;
    info.name = processNameFrom(image->path, {});
    described_[pid] = {image->creation, info};
    answers.push_back(std::move(info));
  }
  return answers;
}

}  // namespace vantun
