// A fake driver node for the request-forwarding wrapper families (SerDes,
// PCIe, ISSU, IOF, timing ring): every request is recorded with the bytes of
// the record it points to, and answered from a table of replies.
//
// What it models of a kernel driver's ioctl: the request number arrives as
// sent; the argument is either a number (recorded as is) or the address of a
// record in the caller's memory, which the driver reads (copy_from_user) and
// into which it writes its answer (copy_to_user) before it returns. A reply
// names the bytes written back and the result; a negative result fails the
// request with the given errno, as a driver's -Exxx does. An unknown request
// is refused with ENOTTY. A node may also be made pollable: it then becomes
// readable when the test raises an event, as a driver's wait queue wakes
// poll(), and a chosen request acknowledges (clears) the event.
#pragma once

#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class RecordNode : public Node {
 public:
  struct Reply {
    uint32_t size = 0;           // bytes of the record read at the request (0: the argument is a number)
    int result = 0;              // the request's return value; negative: fails with errno err
    int err = 0;
    std::vector<uint8_t> bytes;  // written back over the record from offset `at`
    uint32_t at = 0;
    // Run after the bytes are written, with the record in the caller's
    // memory (a driver that follows an address the record carries).
    std::function<void(uint8_t *record)> act = {};
  };
  // A request that reads `size` bytes and answers `bytes` at `at`.
  static Reply ok(uint32_t size, std::vector<uint8_t> bytes = {}, uint32_t at = 0) {
    return Reply{size, 0, 0, std::move(bytes), at, {}};
  }
  // A request that fails with result (negative) and errno err.
  static Reply failing(int result, int err) { return Reply{0, result, err, {}, 0, {}}; }
  struct Request {
    uint32_t req;
    unsigned long arg;           // the argument as passed
    std::vector<uint8_t> sent;   // the record's bytes as the driver read them (size of the reply)
  };

  RecordNode() = default;
  ~RecordNode() override;

  // Answers req: reads `size` bytes of the record, writes `bytes` at `at`,
  // returns result. Replaces an earlier reply for req.
  void reply(uint32_t req, Reply r);
  // Shorthand: a request that reads a record of `size` bytes and succeeds.
  void accept(uint32_t req, uint32_t size) { reply(req, ok(size)); }
  // The next matching request fails with result and errno (one-shot, before
  // the reply); further calls queue more failures.
  void fail_next(uint32_t req, int result = -1, int err = EIO);

  std::vector<Request> requests() const;
  void clear();

  // Pollable node: descriptors are made readable by raise() until a request
  // `ack` succeeds.
  void pollable(uint32_t ack);
  void raise();

  int make_fd(int flags) override;
  int ioctl(uint32_t req, unsigned long arg) override;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, Reply> replies_;
  std::map<uint32_t, std::vector<std::pair<int, int>>> failures_;
  std::vector<Request> requests_;
  int event_fd_ = -1;
  uint32_t ack_ = 0;
  bool pollable_ = false;
};

// A RecordNode registered at path.
std::shared_ptr<RecordNode> install_record_node(Board &b, const std::string &path);

// The bytes of a value, for expected records in tests.
template <class T>
std::vector<uint8_t> bytes_of(const T &v) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
  return std::vector<uint8_t>(p, p + sizeof v);
}

// Expected records built from little-endian words, and joined.
using Bytes = std::vector<uint8_t>;
inline Bytes w32(std::initializer_list<uint32_t> w) {
  Bytes b;
  for (uint32_t v : w) b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
  return b;
}
inline Bytes w64(std::initializer_list<uint64_t> w) {
  Bytes b;
  for (uint64_t v : w) b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 8);
  return b;
}
inline Bytes w64(uint64_t v) { return w64({v}); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes a;
  for (const Bytes &b : parts) a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace sim
