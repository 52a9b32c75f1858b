// Linux: the holders of "socket:[inode]" among /proc/<pid>/fd/*, read relative to open directory
// descriptors; a process's start time is field 22 of /proc/<pid>/stat.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/process/process_table.h"

namespace vantun {

namespace {

// A pass remembers at most this many socket inodes (a few MB at most).
constexpr size_t kMaxRemembered = 65536;
constexpr std::string_view kSocketPrefix = "socket:[";

// Takes digits only, and all of the text: "17" gives 17, while "", "-1", "17x" and a value beyond
// 64 bits give nullopt.
std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// For "socket:[4711]", 13 characters long, the inode is the 13 - 8 - 1 = 4 characters after the
// prefix. The prefix ends in '[', so it cannot overlap the closing ']' and the subtraction cannot
// wrap. Links such as "pipe:[4711]" give nullopt.
std::optional<uint64_t> socketInode(std::string_view link) {
  if (!link.starts_with(kSocketPrefix) || !link.ends_with(']')) return std::nullopt;
  return parseNumber(link.substr(kSocketPrefix.size(), link.size() - kSocketPrefix.size() - 1));
}

// Owns the descriptor it is given: closedir closes it together with the stream, and when fdopendir
// fails it is closed here. A negative descriptor just leaves `dir` null, so callers test `dir`
// alone.
struct Directory {
  DIR* dir = nullptr;
  explicit Directory(int fd) : dir(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (!dir && fd >= 0) ::close(fd);
  }
  ~Directory() {
    if (dir) ::closedir(dir);
  }
  Directory(const Directory&) = delete;
};

// Returns at most `limit` bytes, looping because a read may return less than was asked. An open
// failure gives an empty string, and a later read failure gives what was read so far. The text may
// contain NULs, as a command line does.
std::string readSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(limit, '\0');
  size_t used = 0;
  while (used < limit) {
    ssize_t n = ::read(fd, text.data() + used, limit - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

std::optional<uint64_t> startTime(int pid) {
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 1024);
  // The command may itself contain spaces and parentheses, so the last ')' is the one that ends
  // it: "42 (a) b) S 1" leaves " S 1", whose first field is the state.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command's closing parenthesis start at field 3; the start time is 22.
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  for (int field = 3; field <= 22; ++field) {
    size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 22) return parseNumber(value);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

// Rereads the one link instead of scanning again. Descriptor numbers and process ids get reused,
// so an existing link is not enough: its inode must be the same.
bool ProcessTable::stillHolds(const Holding& holding, uint64_t inode) const {
  char link[64];
  std::string path = "/proc/" + std::to_string(holding.pid) + "/fd/" + std::to_string(holding.fd);
  ssize_t n = ::readlink(path.c_str(), link, sizeof link);
  return n > 0 && socketInode({link, static_cast<size_t>(n)}) == inode;
}

// Adds every socket descriptor of `pid` to `into`. False means only that the process is gone,
// which lets pass() drop it from recent_; a process skipped for its uid or with an unreadable
// descriptor table still returns true.
bool ProcessTable::scan(int procFd, int pid, const std::unordered_set<unsigned>& uids,
                        HolderMap& into, size_t& remembered) {
  std::string name = std::to_string(pid);
  struct stat info {};
  if (::fstatat(procFd, name.c_str(), &info, 0) != 0) return false;
  // Only the socket owner's processes can hold it (root's may hold anything).
  if (info.st_uid != 0 && !uids.contains(info.st_uid)) return true;
  Directory fds(::openat(procFd, (name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds.dir) return true;
  // This descriptor belongs to the stream and is closed with it, so it must not be closed
  // separately.
  int fdsFd = ::dirfd(fds.dir);
  char link[64];
  while (dirent* entry = ::readdir(fds.dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(fdsFd, entry->d_name, link, sizeof link);
    if (n <= 0) continue;
    auto inode = socketInode({link, static_cast<size_t>(n)});
    auto fd = parseNumber(entry->d_name);
    if (!inode || !fd) continue;
    auto& holdings = into[*inode];
    // An empty list means operator[] has just created the entry, so `remembered` counts distinct
    // inodes. Past the limit the new entry is removed again, while inodes already in the map still
    // gain holders.
    if (holdings.empty() && ++remembered > kMaxRemembered) {
      into.erase(*inode);
      continue;
    }
    holdings.push_back({pid, static_cast<int>(*fd)});
  }
  return true;
}

// True when each inode has at least one holder that can be described, is not the Wine server and
// passes the filter. It calls wanted_ directly, so the caller must first test that a filter is
// set.
bool ProcessTable::allNamed(const std::vector<uint64_t>& inodes, const HolderMap& map) {
  for (uint64_t inode : inodes) {
    auto found = map.find(inode);
    if (found == map.end()) return false;
    bool named = false;
    for (const auto& holding : found->second) {
      const Described* one = describe(holding.pid);
      named = one && !isWineServer(one->info.name) && wanted_(one->info.name);
      if (named) break;
    }
    if (!named) return false;
  }
  return true;
}

void ProcessTable::pass(const std::unordered_set<unsigned>& uids,
                        const std::vector<uint64_t>& inodes) {
  int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return;
  HolderMap found;
  size_t remembered = 0;
  // First the recent owners: when every socket asked about has a holder a rule names, the
  // answer is that holder (any other would be routed alike), and the rest need not be read.
  if (wanted_ && !recent_.empty()) {
    std::vector<int> stale;
    for (int pid : recent_) {
      if (!scan(procFd, pid, uids, found, remembered)) stale.push_back(pid);
    }
    std::erase_if(recent_, [&](int pid) {
      return std::find(stale.begin(), stale.end(), pid) != stale.end();
    });
    // A short pass leaves before `alive` is filled, so it must not reach the replacement of
    // holders_ or the pruning of described_ below.
    if (allNamed(inodes, found)) {
      ++stats_.shortPasses;
      for (uint64_t inode : inodes) holders_[inode] = std::move(found[inode]);
      ::close(procFd);
      return;
    }
  }
  ++stats_.passes;
  std::unordered_set<int> alive;
  // This process holds two descriptors per connection it carries, tens of thousands when busy:
  // it is read last, and only for a socket no other process holds.
  const int self = static_cast<int>(::getpid());
  // Directory closes what it is given, and procFd is still needed by scan() for paths relative to
  // /proc, so the stream gets a duplicate.
  Directory proc(::dup(procFd));
  while (proc.dir) {
    dirent* entry = ::readdir(proc.dir);
    if (!entry) break;
    auto pid = parseNumber(entry->d_name);
    // The bound is the largest int, which keeps the cast below from changing the value.
    if (!pid || *pid > 0x7fffffff) continue;
    int id = static_cast<int>(*pid);
    // Recorded before the skips below, so this process and the recent owners keep their
    // descriptions.
    alive.insert(id);
    if (id == self) continue;
    // With a filter set, these were scanned above, and a second scan would list their descriptors
    // twice. Without one they were not, so they are read here.
    if (std::find(recent_.begin(), recent_.end(), id) != recent_.end() && wanted_) continue;
    scan(procFd, id, uids, found, remembered);
  }
  if (std::any_of(inodes.begin(), inodes.end(),
                  [&](uint64_t inode) { return !found.contains(inode); })) {
    scan(procFd, self, uids, found, remembered);
  }
  ::close(procFd);
  // The map and covered_ change together: find() relies on covered_ to tell whose processes this
  // map was built from.
  holders_ = std::move(found);
  covered_ = uids;
  std::erase_if(described_, [&](const auto& entry) { return !alive.contains(entry.first); });
}

// Moves `pid` to the front without duplicating it; a seventeenth distinct owner pushes out the one
// unused longest.
void ProcessTable::recentOwner(int pid) {
  constexpr size_t kRecent = 16;
  std::erase(recent_, pid);
  recent_.insert(recent_.begin(), pid);
  if (recent_.size() > kRecent) recent_.pop_back();
}

// Returns null when the process has ended or its executable link cannot be read. The pointer
// refers into described_ and stays valid while other entries are added, until pass() erases the
// entry.
const ProcessTable::Described* ProcessTable::describe(int pid) {
  auto started = startTime(pid);
  if (!started) return nullptr;
  auto found = described_.find(pid);
  // A process id may have been reused since it was stored; the start time, read afresh on each
  // call, tells the two processes apart.
  if (found != described_.end() && found->second.startTime == *started) return &found->second;
  std::string base = "/proc/" + std::to_string(pid);
  char path[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), path, sizeof path);
  if (n <= 0) return nullptr;
  Described described;
  described.startTime = *started;
  described.info.pid = pid;
  described.info.path.assign(path, static_cast<size_t>(n));
  described.info.name =
      processNameFrom(described.info.path, readSmallFile(base + "/cmdline", 4096));
  return &(described_[pid] = std::move(described));
}

vantrelo::Result<ProcessInfo> ProcessTable::choose(const std::vector<Holding>& holdings,
                                                   const Query& query) {
  std::vector<SocketHolder> candidates;
  std::vector<const Described*> described;
  for (const auto& holding : holdings) {
    const Described* one = describe(holding.pid);
    if (!one) continue;
    // Both lists grow together, and a holder that cannot be described enters neither, so the index
    // from chooseOwner fits both.
    described.push_back(one);
    candidates.push_back({holding.pid, one->startTime, one->info.name});
  }
  auto chosen = chooseOwner(candidates, wanted_);
  if (!chosen) return vantrelo::Error{"no process holds socket " + std::to_string(query.inode)};
  ProcessInfo info = described[*chosen]->info;
  // Set on the copy: the stored description carries no uid, since the same process may hold
  // sockets of different users.
  info.uid = query.uid;
  recentOwner(info.pid);
  return info;
}

// Works in two rounds: questions the map can answer are settled first, then the rest share one
// pass. Answers wait in slots by index, so the results keep the order of the queries.
std::vector<vantrelo::Result<ProcessInfo>> ProcessTable::find(std::span<const Query> queries) {
  std::vector<std::optional<vantrelo::Result<ProcessInfo>>> answers(queries.size());
  std::unordered_set<unsigned> missingUids;
  std::vector<uint64_t> missing;
  for (size_t i = 0; i < queries.size(); ++i) {
    const Query& query = queries[i];
    auto known = holders_.find(query.inode);
    // Finding the inode is not enough. If the last pass covered uid 1000 only, a socket of uid
    // 1001 may be listed under a root process while its owner's processes were never read.
    if (known == holders_.end() || !covered_.contains(query.uid)) {
      missingUids.insert(query.uid);
      missing.push_back(query.inode);
      continue;
    }
    std::erase_if(known->second,
                  [&](const Holding& holding) { return !stillHolds(holding, query.inode); });
    if (known->second.empty()) {
      holders_.erase(known);
      missingUids.insert(query.uid);
      missing.push_back(query.inode);
      continue;
    }
    ++stats_.known;
    // Must happen before pass(), which may replace holders_ and with it the list `known` points
    // to.
    answers[i] = choose(known->second, query);
  }
  if (!missing.empty()) pass(missingUids, missing);
  std::vector<vantrelo::Result<ProcessInfo>> results;
  results.reserve(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    if (answers[i]) {
      results.push_back(std::move(*answers[i]));
      continue;
    }
    // Still absent after the pass means no process that could be read holds the socket.
    auto found = holders_.find(queries[i].inode);
    if (found == holders_.end())
      results.push_back(
          vantrelo::Error{"no process holds socket " + std::to_string(queries[i].inode)});
    else
      results.push_back(choose(found->second, queries[i]));
  }
  return results;
}

}  // namespace vantun
