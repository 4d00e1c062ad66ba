/*
 * Feeds a child's standard input without blocking the caller. write() sends straight to the
 * descriptor while nothing is queued and leaves any remainder in pending_ for writerLoop, whose
 * thread starts with the first remainder. mu_ guards the queue, the closed flag and the stored
 * error. close() sets the flag, wakes the thread, joins it and only then closes the descriptor.
 */
#include "process/input_pipe.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mavol::process {

namespace {

std::string causeText(int err) {
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : "errno " + std::to_string(err);
  // Lower-cased so the cause reads on inside the sentence: "Broken pipe" gives "write to server
  // input: broken pipe".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return "write to server input: " + s;
}

}  // namespace

InputPipe::InputPipe(int fd, size_t queueLimit)
    : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), limit_(queueLimit) {}

InputPipe::~InputPipe() {
  close();
  if (wake_ >= 0) ::close(wake_);
}

Status InputPipe::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return fail("server input is closed");
  if (!broken_.empty()) return fail(broken_);
  // Checked before the first byte goes out, so a refused write leaves no partial data in the pipe.
  if (pending_.size() + data.size() > limit_) return fail("server input is full");
  // Data may bypass the queue only while it is empty; otherwise it would overtake earlier bytes.
  if (pending_.empty()) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      int err = n < 0 ? errno : EIO;
      broken_ = causeText(err);
      return fail(broken_);
    }
    if (data.empty()) return ok();
  }
  pending_.append(data);
  if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  cv_.notify_one();
  return ok();
}

void InputPipe::writerLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return;
    // Wait for room without the lock; close() wakes us through the eventfd before it closes fd_.
    lock.unlock();
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    lock.lock();
    if (closed_) return;
    if (rc < 0) continue;
    while (!pending_.empty()) {
      ssize_t n = ::write(fd_, pending_.data(), pending_.size());
      if (n > 0) {
        pending_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      broken_ = causeText(n < 0 ? errno : EIO);
      // With the queue empty the loop goes back to its wait instead of retrying a failed
      // descriptor.
      pending_.clear();
      break;
    }
  }
}

void InputPipe::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  // Joined without mu_, which the writer must take to see closed_ and return.
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace mavol::process
