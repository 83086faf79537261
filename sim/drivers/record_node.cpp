/*
 * Logs each request, then settles its result in a fixed order: a queued failure first, then the
 * reply table, and ENOTTY when neither has an entry. A pollable node hands out duplicates of one
 * eventfd, so a raised event shows on all of them until the acknowledging request succeeds. One
 * mutex covers the tables, the log and the event state.
 */
#include "sim/drivers/record_node.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sim {

RecordNode::~RecordNode() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void RecordNode::reply(uint32_t req, Reply r) {
  std::lock_guard<std::mutex> g(mu_);
  replies_[req] = std::move(r);
}

void RecordNode::fail_next(uint32_t req, int result, int err) {
  std::lock_guard<std::mutex> g(mu_);
  failures_[req].push_back({result, err});
}

std::vector<RecordNode::Request> RecordNode::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void RecordNode::clear() {
  std::lock_guard<std::mutex> g(mu_);
  requests_.clear();
}

void RecordNode::pollable(uint32_t ack) {
  std::lock_guard<std::mutex> g(mu_);
  // Non-blocking, so that an acknowledgement with no event pending returns at once instead of
  // hanging with the lock held.
  if (event_fd_ < 0) event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ack_ = ack;
  pollable_ = true;
}

void RecordNode::raise() {
  std::lock_guard<std::mutex> g(mu_);
  if (event_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t w = ::write(event_fd_, &one, sizeof one);
  (void)w;
}

int RecordNode::make_fd(int flags) {
  std::lock_guard<std::mutex> g(mu_);
  if (pollable_ && event_fd_ >= 0) return fcntl(event_fd_, F_DUPFD_CLOEXEC, 0);
  return Node::make_fd(flags);
}

int RecordNode::ioctl(uint32_t req, unsigned long arg) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = replies_.find(req);
  Request rec{req, arg, {}};
  // The record's length is known only from the reply, so a request without one is logged with its
  // argument alone.
  if (it != replies_.end() && it->second.size > 0 && arg != 0) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(arg);
    rec.sent.assign(p, p + it->second.size);
  }
  requests_.push_back(std::move(rec));
  auto f = failures_.find(req);
  if (f != failures_.end() && !f->second.empty()) {
    auto [result, err] = f->second.front();
    f->second.erase(f->second.begin());
    errno = err;
    return result;
  }
  if (it == replies_.end()) {
    errno = ENOTTY;
    return -1;
  }
  const Reply &r = it->second;
  if (r.result < 0) {
    errno = r.err ? r.err : EIO;
    return r.result;
  }
  if (!r.bytes.empty() && arg != 0) memcpy(reinterpret_cast<uint8_t *>(arg) + r.at, r.bytes.data(), r.bytes.size());
  // Runs with mu_ held: act must not call this node's own methods, which would lock it again.
  if (r.act && arg != 0) r.act(reinterpret_cast<uint8_t *>(arg));
  if (pollable_ && req == ack_ && event_fd_ >= 0) {
    // One read resets the eventfd counter, so several raises are acknowledged together.
    uint64_t n;
    ssize_t rd = ::read(event_fd_, &n, sizeof n);  // the event is acknowledged
    (void)rd;
  }
  return r.result;
}

std::shared_ptr<RecordNode> install_record_node(Board &b, const std::string &path) {
  auto n = std::make_shared<RecordNode>();
  b.add_node(path, n);
  return n;
}

}  // namespace sim
