// A tunnel server (or a proxy in front of one) on loopback, for the tests of tunnels.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/net.h"
#include "tcp_listener.h"

namespace support {

// Reads one request head, byte by byte so nothing behind it is taken.
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 4096 && recv(fd, &c, 1, 0) == 1) {
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

// Everything until the peer closes (a receive time-out of a few seconds is the safety net).
inline std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Plays the tunnel server (or a proxy in front of it): the first connection is the
// POST, answered at once; the second the GET, answered with getReply, after which the
// server stops sending on it when hangUp is set.
class TunnelServer {
 public:
  // beforeGetReply, when given, runs on the server's thread just before the GET's answer.
  explicit TunnelServer(std::string getReply, bool hangUp = false, std::function<void()> beforeGetReply = {})
      : getReply_(std::move(getReply)), hangUp_(hangUp), beforeGetReply_(std::move(beforeGetReply)) {
    listen_ = TcpListenerOn(4, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelServer() {
    Join();
    for (int fd : {listen_, post_, get_})
      if (fd >= 0) close(fd);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int post() const { return post_; }
  int get() const { return get_; }
  const std::string& postHead() const { return postHead_; }
  const std::string& getHead() const { return getHead_; }

 private:
  int Accept() {
    int fd = accept(listen_, nullptr, nullptr);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void Serve() {
    post_ = Accept();
    postHead_ = ReadHead(post_);
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    send(post_, ok, sizeof ok - 1, MSG_NOSIGNAL);
    get_ = Accept();
    getHead_ = ReadHead(get_);
    if (beforeGetReply_) beforeGetReply_();
    send(get_, getReply_.data(), getReply_.size(), MSG_NOSIGNAL);
    if (hangUp_) shutdown(get_, SHUT_WR);
  }
  std::string getReply_;
  bool hangUp_;
  std::function<void()> beforeGetReply_;
  int listen_ = -1, post_ = -1, get_ = -1;
  uint16_t port_ = 0;
  std::string postHead_, getHead_;
  std::thread thread_;
};

}  // namespace support
