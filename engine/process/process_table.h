// Which process holds a socket inode. Keeps the last pass's inode -> holders map and answers from
// it while the holders still hold the socket; what it does not know is found in one pass over
// the processes for a whole batch of questions. A pass looks first at the processes that owned
// recent sockets, and stops there when each socket asked about has a holder whose name a rule
// names (a game opening one connection after another). Descriptions of processes (name, start
// time) are kept between passes. On Windows the system's connection tables already name the
// process (Query::pid), and find() only describes it. Not thread-safe: one owner thread.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "engine/process/owner_choice.h"
#include "engine/process/process_info.h"

namespace vantun {

class ProcessTable {
 public:
  struct Query {
    unsigned uid = 0;  // the socket's owner: only its processes and root's can hold it
    uint64_t inode = 0;
    uint32_t pid = 0;  // the owner, where the system names it with the socket (Windows)
  };
  struct Stats {
    uint64_t passes = 0;       // full passes over the processes
    uint64_t shortPasses = 0;  // passes that stopped at the recent owners
    uint64_t known = 0;        // answers from the map without a pass
  };

  explicit ProcessTable(NameFilter wanted = {}) : wanted_(std::move(wanted)) {}

  // One answer per query, in order.
  std::vector<vantrelo::Result<ProcessInfo>> find(std::span<const Query> queries);

  Stats stats() const { return stats_; }

 private:
  struct Holding {
    int pid;
    int fd;
  };
  struct Described {
    uint64_t startTime = 0;
    ProcessInfo info;
  };

  bool stillHolds(const Holding& holding, uint64_t inode) const;
  using HolderMap = std::unordered_map<uint64_t, std::vector<Holding>>;
  void pass(const std::unordered_set<unsigned>& uids, const std::vector<uint64_t>& inodes);
  bool scan(int procFd, int pid, const std::unordered_set<unsigned>& uids, HolderMap& into,
            size_t& remembered);
  bool allNamed(const std::vector<uint64_t>& inodes, const HolderMap& map);
  void recentOwner(int pid);
  vantrelo::Result<ProcessInfo> choose(const std::vector<Holding>& holdings, const Query& query);
  const Described* describe(int pid);

  NameFilter wanted_;
  std::unordered_map<uint64_t, std::vector<Holding>> holders_;  // from the last pass
  std::unordered_set<unsigned> covered_;                        // the uids that pass looked at
  std::unordered_map<int, Described> described_;
  std::vector<int> recent_;  // owners of the latest answers, newest first
  Stats stats_;
};

}  // namespace vantun
