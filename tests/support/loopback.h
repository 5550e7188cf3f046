// TCP sockets on 127.0.0.1 for tests that need a port behaving in a way the
// local photo service cannot: nothing listening, or nothing ever accepted.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_LOOPBACK_H_
#define SYNC_ENGINE_TESTS_SUPPORT_LOOPBACK_H_

#include <string>
#include <vector>

namespace testsupport {

// A TCP socket bound to a free port of 127.0.0.1, closed with this object.
class LoopbackSocket {
 public:
  LoopbackSocket();
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it: connections are refused.
int ClosedPort();

// A loopback port whose connections never open: its listener's queue is
// full and never accepted from, so the system drops every further SYN, as a
// network that swallows packets does.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  // An http URL on the port.
  std::string url() const;

 private:
  LoopbackSocket listener_;
  std::vector<int> fillers_;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_LOOPBACK_H_
