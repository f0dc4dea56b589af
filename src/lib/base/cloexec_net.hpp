#pragma once
// Sockets of Boost.Asio that no child process inherits. Asio opens and accepts sockets without
// close-on-exec, so a listening socket would live on in every program the app starts (and in what
// those start in turn). These open and accept them with SOCK_CLOEXEC from the start, leaving no
// moment in which a child started by another thread could take one along.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

namespace qv {

// Opens `socket` (an acceptor or a socket that is not open yet) for `protocol`, close-on-exec.
template <typename Socket, typename Protocol>
void open_cloexec(Socket& socket, const Protocol& protocol) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) throw std::system_error(errno, std::system_category());
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw std::system_error(ec.value(), std::system_category());
  }
}

// Accepts the next connection of a listening `acceptor` as a close-on-exec socket on `executor`,
// then calls handler(error_code, tcp::socket). Only one accept may be pending at a time.
template <typename Executor, typename Handler>
void async_accept_cloexec(boost::asio::ip::tcp::acceptor& acceptor, Executor executor, Handler handler) {
  // The wait tells that a connection is there; taking it must never block if it is gone again.
  boost::system::error_code ignored;
  acceptor.native_non_blocking(true, ignored);
  acceptor.async_wait(boost::asio::socket_base::wait_read,
                      [&acceptor, executor, handler = std::move(handler)](boost::system::error_code ec) mutable {
                        boost::asio::ip::tcp::socket socket(executor);
                        if (ec) {
                          handler(ec, std::move(socket));
                          return;
                        }
                        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                        if (fd < 0) {
                          // Nothing to take after all (the peer gave up first): wait again.
                          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
                            async_accept_cloexec(acceptor, executor, std::move(handler));
                            return;
                          }
                          handler(boost::system::error_code(errno, boost::system::system_category()), std::move(socket));
                          return;
                        }
                        socket.assign(acceptor.local_endpoint().protocol(), fd, ec);
                        if (ec) ::close(fd);
                        handler(ec, std::move(socket));
                      });
}

}  // namespace qv
