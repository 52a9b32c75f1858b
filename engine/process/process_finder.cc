/*
 * Asks the system who owns the socket, then has a single-use ProcessTable turn that identity into
 * a process.
 */
#include "engine/process/process_finder.h"

#include "engine/process/process_table.h"
#include "engine/process/socket_diag.h"

namespace vantun {

vantrelo::Result<ProcessInfo> findProcess(Network network, const packet::Endpoint& local,
                                          const packet::Endpoint& remote,
                                          const NameFilter& wanted) {
  auto socket = querySocket(network, local, remote);
  if (!socket) return socket.error();
  ProcessTable table(wanted);
  ProcessTable::Query query{socket->uid, socket->inode, socket->pid};
  // One query gives exactly one answer, so front() exists; it is moved out before the temporary
  // vector is destroyed.
  return std::move(table.find({&query, 1}).front());
}

}  // namespace vantun
