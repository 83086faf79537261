// The board description: builds a simulated board from a small JSON file
// that says what the board has (the driver answers of the CPU and board
// family, UIO devices and their windows, the log areas, MTD flash chips and
// partitions with their images, chip models on the buses, network
// interfaces, kernel module versions and plain files). The format is
// documented in sim/product/board-description.md; the default description
// is sim/product/board.json.
//
// With a state directory the board keeps what survives a reboot there:
//   <state>/root   the board's files (/orvane, ... ; /dev, /proc, /sys and
//                  /tmp are made anew at every start, as at a boot)
//   <state>/flash  one image per flash chip (<chip name>.img)
//   <state>/ram    the reserved memory of every UIO device (<device>.mem);
//                  it survives a reset, not a power cut
// Without one, everything lives in memory and a private root that goes with
// the process.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/mtd.h"

namespace sim::product {

// A rehearsed failure: after `after` mutating operations of a flash chip
// the power goes (the operation in progress is torn) or the board resets
// (the operation completes); either way the program ends at once.
enum class Cut { None, Power, Reset };

// Exit statuses of a program ended by a rehearsed failure.
constexpr int kPowerCutStatus = 75;
constexpr int kResetStatus = 76;

struct Options {
  std::string state_dir;    // empty: nothing is kept
  std::string base_dir;     // where relative file names of the description are found
  Cut cut = Cut::None;
  uint64_t cut_after = 0;
};

// What a built board holds besides the nodes the Board owns.
struct Built {
  std::string name;
  std::unique_ptr<Mtd> mtd;
  std::vector<std::shared_ptr<MtdChip>> chips;
};

// Builds the board that `text` describes on b. False with a message naming
// the offending entry in *err when the description is not valid.
bool build(Board &b, const std::string &text, const Options &o, Built *out, std::string *err);

// Prepares a state directory for a start (call it with the lock held):
// creates its parts and empties what a boot makes anew. False with *err when it cannot be used.
bool prepare_state(const std::string &state_dir, std::string *err);

// Takes the state directory for this process (one board at a time per
// directory): a lock on <state>/lock, held while the returned descriptor is
// open and shared with forked children. -1 with *err when another run holds it.
int lock_state(const std::string &state_dir, std::string *err);

// Removes a directory tree (no links followed). True when it is gone.
bool remove_tree(const std::string &path);

}  // namespace sim::product
