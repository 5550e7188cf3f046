/*
 * Accepts loopback connections and gives each its own blocking thread, which reads HTTP requests
 * one after another, counts and drops their bodies, and answers 200. The constructor is listening
 * before it starts the accept thread, so clients can connect as soon as it returns. The accept
 * thread records sockets and threads under a mutex, while the byte total is an atomic shared by
 * the connection threads. Shutdown depends on its order: stop accepting, shut the sockets down so
 * blocked reads return, join, and only then close the descriptors.
 */
#include "upload_sink.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {
namespace {

constexpr size_t kBuffer = 1 << 20;
// Well below kBuffer, so recv always has room left while a head is still incomplete.
constexpr size_t kMaxHead = 64 << 10;

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The value of header `name` (lower case) in `head`, or empty.
std::string_view Header(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    const size_t end = head.find("\r\n", pos);
    // The search starts past the first line break, which skips the request line. For the last
    // header `end` is npos, and substr then takes the rest.
    const std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      // Setting bit 0x20 lowers ASCII letters ('C' 0x43 becomes 'c' 0x63) and leaves '-' as it is.
      for (size_t i = 0; i < colon && same; ++i) same = (line[i] | 0x20) == name[i];
      if (same) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return v;
      }
    }
  }
  return {};
}

}  // namespace

UploadSink::UploadSink() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("upload sink");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

UploadSink::~UploadSink() {
  acceptor_.request_stop();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this thread is joined, no connection can be added behind the loop below.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  workers_.clear();  // joins
  // Closed after the join, so a descriptor number cannot be reused while a worker still reads from
  // it.
  for (int fd : conns_) ::close(fd);
}

void UploadSink::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop.stop_requested()) return;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void UploadSink::serve(int fd) {
  std::string buf(kBuffer, '\0');
  size_t have = 0;  // bytes in buf not yet consumed
  for (;;) {
    size_t head_end;
    while ((head_end = std::string_view(buf.data(), have).find("\r\n\r\n")) == std::string_view::npos) {
      if (have >= kMaxHead) return;
      const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    const std::string_view head(buf.data(), head_end);
    if (Header(head, "expect") == "100-continue" && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    // Copied into a string because strtoull needs a terminating null. A missing header gives 0, an
    // empty body.
    uint64_t remaining = std::strtoull(std::string(Header(head, "content-length")).c_str(), nullptr, 10);
    const size_t body_start = head_end + 4;
    // With 1000 bytes held, a body starting at 200 and a length of 500, 500 are consumed and 300
    // belong to the next request.
    const size_t in_buf = std::min<uint64_t>(remaining, have - body_start);
    remaining -= in_buf;
    bytes_ += static_cast<int64_t>(in_buf);
    // Keep whatever follows this body (a pipelined request) at the front.
    const size_t rest = have - body_start - in_buf;
    std::memmove(buf.data(), buf.data() + body_start + in_buf, rest);
    have = rest;
    // Reading over the start of the buffer loses nothing: body bytes are still due only when the
    // buffer held no later request.
    while (remaining > 0) {
      const ssize_t n = ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), remaining), 0);
      if (n <= 0) return;
      remaining -= static_cast<uint64_t>(n);
      bytes_ += n;
    }
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nETag: \"sink\"\r\nContent-Length: 0\r\n\r\n")) return;
  }
}

}  // namespace bench
