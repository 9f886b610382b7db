// SPDX-License-Identifier: MIT
// fifo_guard.h: a named pipe for tests that can never hang them.
#ifndef VARDEL_TESTS_FIFO_GUARD_H
#define VARDEL_TESTS_FIFO_GUARD_H

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "fixtures.h"

namespace fx {

// Makes a named pipe at 'path' and keeps a writer waiting on it: whoever
// opens the pipe for reading, however often, is handed 'bytes' and then the
// end of the file, so a reader that should not have opened it never blocks;
// opens() tells whether one opened it, reads() whether one took any of its
// bytes (opening a pipe without waiting, only to learn what it is, is not
// reading it).
class FifoGuard {
 public:
  FifoGuard(std::string path, Bytes bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {
    install_wakeup();
    if (mkfifo(path_.c_str(), 0600) == 0) writer_ = std::thread([this] { feed(); });
  }
  ~FifoGuard() { stop(); }
  FifoGuard(const FifoGuard &) = delete;
  FifoGuard &operator=(const FifoGuard &) = delete;

  bool made() const { return writer_.joinable() || done_; }

  // Stops the writer and returns how many times a reader opened the pipe.
  int opens() {
    stop();
    return opens_;
  }
  bool opened() { return opens() > 0; }
  // Stops the writer and returns how many readers took some of the bytes.
  int reads() {
    stop();
    return reads_;
  }

 private:
  // A signal whose handler does nothing, sent only to interrupt the
  // writer's open(); without SA_RESTART the open() returns EINTR.
  static void install_wakeup() {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
  }

  void feed() {
    // A reader that leaves early must not kill the test with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (!stop_) {
      const int fd = open(path_.c_str(), O_WRONLY);  // waits for a reader
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ++opens_;
      // Small enough for the pipe's buffer, so this never waits.
      const ssize_t written = write(fd, bytes_.data(), bytes_.size());
      // A reader that left before the write took nothing; one that left
      // early otherwise is its own test's concern.
      if (written == static_cast<ssize_t>(bytes_.size()) && taken_before_close(fd)) ++reads_;
      close(fd);
    }
    done_ = true;
  }

  // Watches the bytes left in the pipe until its last reader closes it (the
  // write end then reports an error) or the guard stops: true when fewer
  // than were written remain.
  bool taken_before_close(int fd) const {
    int unread = static_cast<int>(bytes_.size());
    for (bool last = false; !last;) {
      // A reader may take bytes and close while poll() waits: the count is
      // read once more after the close is seen.
      pollfd p = {fd, 0, 0};
      last = (poll(&p, 1, 1) > 0 && (p.revents & POLLERR)) || stop_;
      int n = 0;
      if (ioctl(fd, FIONREAD, &n) == 0) unread = n;
    }
    return unread < static_cast<int>(bytes_.size());
  }

  void stop() {
    if (!writer_.joinable()) return;
    stop_ = true;
    // Repeated, since a wakeup that comes before the writer enters open() is lost.
    while (!done_) {
      pthread_kill(writer_.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer_.join();
  }

  std::string path_;
  Bytes bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> opens_{0};
  std::atomic<int> reads_{0};
  std::thread writer_;
};

}  // namespace fx

#endif  // VARDEL_TESTS_FIFO_GUARD_H
