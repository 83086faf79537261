// Simulated MTD flash: NOR and NAND flash chips cut into partitions, each
// partition a character device "/dev/mtdN" (and its read-only twin
// "/dev/mtdNro") answering the kernel's MTD requests, plus the "/proc/mtd"
// listing. Every flash user of the library is tested on it.
//
// Kernel behaviours modelled (as the Linux MTD character device and the
// NOR/NAND layers under it give them to user space):
//   - Geometry: MEMGETINFO answers type (MTD_NORFLASH, MTD_NANDFLASH,
//     MTD_MLCNANDFLASH), flags (MTD_CAP_NORFLASH / MTD_CAP_NANDFLASH by
//     default, MTD_WRITEABLE cleared on a read-only partition), partition
//     size, erase size, write size (1 for NOR) and OOB size.
//   - Opening: a read-only partition, and every "/dev/mtdNro" node, refuses
//     a write-mode open with EACCES. Write-class requests (MEMERASE,
//     MEMERASE64, MEMWRITEOOB, MEMWRITEOOB64, MEMWRITE, MEMSETBADBLOCK) on a
//     descriptor opened read-only fail with EPERM; MEMGETINFO, MEMREADOOB,
//     MEMREADOOB64, MEMREAD, MEMGETBADBLOCK and ECCGETSTATS are allowed.
//     write() on a read-only descriptor fails with EBADF.
//   - Data: read/pread stop at the end of the partition (0 at the end);
//     write/pwrite at or past the end give ENOSPC and are cut at the end;
//     lseek accepts SEEK_SET/CUR/END inside [0, size] (else EINVAL).
//     Programming only clears bits (new = old AND data) on NOR and NAND.
//     NAND writes must start and end on a page boundary (EINVAL).
//   - Erase: MEMERASE / MEMERASE64 {start, length} must lie inside the
//     partition and be aligned to the erase size (EINVAL); a NOR chip may
//     also have a small erase unit (sector_erase, for example 4096) that
//     the board's serial-flash driver accepts. Erased bytes read 0xFF (OOB
//     too). On NAND an erase that meets a bad block stops there with EIO.
//   - OOB (NAND only; on NOR MEMREADOOB answers EINVAL, MEMWRITEOOB and
//     MEMREAD EOPNOTSUPP as for a device without OOB operations; a length
//     above 4096 is EINVAL first): MEMREADOOB / MEMWRITEOOB take
//     {u32 start, u32 length, ptr}; the OOB offset is start mod write size,
//     the page is start rounded down; length above 4096, an offset at or
//     past the OOB size, or a length running past the partition's last page
//     are EINVAL (a non-zero offset limits the length to the rest of that
//     page's OOB). A read past one page's OOB continues into the next
//     pages' OOB; a write must end in its page's OOB (EINVAL, length 0). MEMREADOOB writes the length transferred into the record's
//     start field, MEMWRITEOOB into its length field (the kernel's quirk),
//     also after a failure past the character device's own length and
//     offset checks (then 0); the 64-bit forms write it into the length
//     field.
//   - MEMWRITE (NAND): data and OOB of whole pages in one request; the OOB
//     bytes are placed from OOB offset 0 of the first page whatever the mode
//     byte (no ECC layout is modelled, so MTD_OPS_AUTO_OOB places like
//     MTD_OPS_PLACE_OOB).
//     MEMREAD: data (and OOB) with the read's ECC statistics; it fails with
//     EUCLEAN after corrected bit flips and EBADMSG after an uncorrectable
//     page, with the data filled in, as the kernel does.
//   - Bad blocks: MEMGETBADBLOCK {loff_t} answers 1 bad / 0 good (NOR always
//     0; EINVAL outside the partition). MEMSETBADBLOCK erases the block,
//     writes 0x00 marker bytes at OOB offset 0 of its first page, records
//     it in the bad-block table and counts it in badblocks; a block that is
//     already bad is a success and is counted again (as the kernel counts
//     every successful mark in the partition's badblocks). Factory bad blocks are in the table from
//     the start and carry the marker too.
//   - ECC: a plain read() returns the data and success even when the ECC
//     failed (as the kernel does for NAND), but ECCGETSTATS {corrected,
//     failed, badblocks, bbtblocks} counts corrected bit flips and
//     uncorrectable pages per partition; an uncorrectable page returns its
//     data with the injected bits flipped. Counters restart at a reboot
//     (attach), bad-block counts are recounted from the table.
//   - /proc/mtd: "dev:    size   erasesize  name" then
//     "mtdN: %08x %08x "name"" per partition.
//   Checked against Linux: sim/mtd_kernel_test.cpp runs a table of request
//   sequences on this device and on nandsim/mtdram (scripts/vm-test.sh).
//   Known differences: the OOB bytes read back after a data program are
//   the ones written (the kernel's ECC engine stores its ECC bytes in the
//   OOB, at 40-63 for nandsim's large pages with software ECC); mtdram is
//   RAM (type MTD_RAM, overwrites instead of clearing bits) where this
//   device models NOR flash.
//   Not modelled: MTDFILEMODE raw mode, OTP, locking, MEMGETREGION*, the
//   number of partial programs per page, read disturb and wear.
//
// Faults (test controls): failing erase, program or read at an offset (or
// anywhere), corrected and uncorrectable bit flips on a page for a number
// of reads (or until the block is erased), and a power cut after the Nth
// mutating operation (a program call, each erased block, an OOB write, a
// bad-block mark). The Nth operation completes, or is torn: a torn program
// takes effect on its first torn_bytes bytes (half when 0), a torn erase
// erases the first torn_bytes bytes of the block. After the cut every
// request fails with EIO (or, with CutAction::Exit, the process ends at
// once as at a power failure). The image (data, OOB, bad-block table,
// power state) lives in a file or in shared memory, so a forked child can
// be cut and a new process can attach to what the cut left ("reboot").
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

struct MtdGeometry {
  uint8_t type = 3;             // 3 MTD_NORFLASH, 4 MTD_NANDFLASH, 8 MTD_MLCNANDFLASH
  uint64_t size = 1u << 20;     // bytes of the whole chip
  uint32_t erase_size = 65536;  // bytes of an erase block
  uint32_t write_size = 1;      // page size (NOR: 1)
  uint32_t oob_size = 0;        // OOB bytes per page (NAND)
  uint32_t flags = 0;           // MEMGETINFO flags; 0 means the type's usual capabilities
  uint32_t sector_erase = 0;    // NOR: a smaller erase unit accepted by MEMERASE (0: none)

  static MtdGeometry nor(uint64_t size, uint32_t erase_size) {
    MtdGeometry g;
    g.size = size;
    g.erase_size = erase_size;
    return g;
  }
  static MtdGeometry nand(uint64_t size, uint32_t erase_size, uint32_t page, uint32_t oob) {
    MtdGeometry g;
    g.type = 4;
    g.size = size;
    g.erase_size = erase_size;
    g.write_size = page;
    g.oob_size = oob;
    return g;
  }
};

struct MtdPart {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;  // 0: to the end of the chip
  bool read_only = false;
};

// What happens at a power cut.
enum class CutAction {
  Fail,  // every later request fails with EIO; the process goes on
  Exit,  // the process ends at once with _exit(exit_code)
};

// What kind of request a fault hits.
enum class MtdOp { Read, Program, Erase, OobRead, OobWrite, EccStats };  // EccStats: ECCGETSTATS refused (a driver without ECC statistics)

struct MtdEccStats {
  uint32_t corrected = 0, failed = 0, badblocks = 0, bbtblocks = 0;
};

// One flash chip: its image and state. Shared by the partition nodes.
class MtdChip {
 public:
  // A new erased image with the given partitions (none: one partition
  // covering the chip, named "flash"). image_path names a file to hold it
  // (created or overwritten); empty: anonymous shared memory, kept across
  // fork and reachable from other processes through image_path().
  static std::shared_ptr<MtdChip> create(const MtdGeometry &g, const std::vector<MtdPart> &parts = {},
                                         const std::string &image_path = "");
  // Attaches to an existing image ("reboot"): power comes back, the ECC
  // counters restart and the bad-block counts are taken from the table.
  // nullptr when the image cannot be opened or is not one.
  static std::shared_ptr<MtdChip> attach(const std::string &image_path);
  ~MtdChip();
  MtdChip(const MtdChip &) = delete;
  MtdChip &operator=(const MtdChip &) = delete;

  const MtdGeometry &geometry() const { return geo_; }
  const std::vector<MtdPart> &parts() const { return parts_; }
  // A path another process can attach to.
  std::string image_path() const;
  uint32_t blocks() const { return static_cast<uint32_t>(geo_.size / geo_.erase_size); }
  uint64_t pages() const { return geo_.size / geo_.write_size; }

  // Direct access to the image (chip offsets), bypassing faults and power.
  uint8_t *data();
  uint8_t *oob(uint64_t page);  // OOB bytes of a page (NAND)
  void fill(uint64_t off, const void *buf, size_t len);  // sets bytes as they are
  bool blank(uint64_t off, size_t len) const;

  // Bad blocks (chip block numbers).
  void factory_bad(uint32_t block);
  bool is_bad(uint32_t block) const;

  // Faults. off is a chip offset (UINT64_MAX: anywhere); the next `count`
  // matching requests fail with err.
  void fail(MtdOp op, uint64_t off = UINT64_MAX, int count = 1, int err = EIO);
  // Bit flips on the page holding off, for the next `reads` reads of it
  // (-1: until the block is erased). Corrected flips leave the data intact
  // and count `bits` corrected; an uncorrectable page counts one failure
  // and is returned with its first `bits` bits inverted. With on_oob_reads,
  // reads of the page's OOB alone (MEMREADOOB, MEMREADOOB64) also meet them:
  // they count in ECCGETSTATS and spend a read, and the request still
  // succeeds, as the kernel answers an OOB read with ECC trouble.
  void bitflips(uint64_t off, uint32_t bits, bool uncorrectable, int reads = 1, bool on_oob_reads = false);

  // Power: cut after the nth mutating operation from now (1 = the next).
  void power_cut_after(uint64_t nth, bool torn = false, uint32_t torn_bytes = 0,
                       CutAction action = CutAction::Fail, int exit_code = 75);
  bool powered() const;
  void power_on();  // as after a reboot, without re-attaching
  uint64_t mutating_ops() const;

  // Counters of requests that reached the chip (this image).
  uint64_t erases() const;
  uint64_t programs() const;

  // Used by the nodes (partition index, partition offsets).
  struct Impl;
  Impl &impl() { return *impl_; }
  MtdEccStats ecc(size_t part) const;

 private:
  MtdChip() = default;
  MtdGeometry geo_;
  std::vector<MtdPart> parts_;
  std::unique_ptr<Impl> impl_;
};

// A partition's character device.
class MtdNode : public Node {
 public:
  // host_file: a file the node's descriptors are opened on (they carry the
  // open mode and the file position; the data is answered by the node).
  MtdNode(std::shared_ptr<MtdChip> chip, size_t part, bool ro_node, std::string host_file = "");
  int make_fd(int flags) override;
  bool handles_io() const override { return true; }
  ssize_t read(int fd, void *buf, size_t len) override;
  ssize_t write(int fd, const void *buf, size_t len) override;
  ssize_t pread(int fd, void *buf, size_t len, off_t off) override;
  ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) override;
  off_t lseek(int fd, off_t off, int whence) override;
  int ioctl_fd(int fd, uint32_t req, unsigned long arg) override;
  int ioctl(uint32_t req, unsigned long arg) override;  // as from a read-write descriptor

  MtdChip &chip() { return *chip_; }
  const MtdPart &part() const { return chip_->parts()[part_]; }

 private:
  ssize_t do_read(uint64_t pos, void *buf, size_t len);
  ssize_t do_write(bool writable, uint64_t pos, const void *buf, size_t len);
  int request(bool writable, uint32_t req, unsigned long arg);
  std::shared_ptr<MtdChip> chip_;
  size_t part_;
  bool ro_node_;
  std::string host_file_;
  int memfd_ = -1;
};

// The MTD devices of a board: registers the partitions of every chip added
// as /dev/mtdN and /dev/mtdNro (N counting on across chips) and keeps
// /proc/mtd up to date.
class Mtd {
 public:
  explicit Mtd(Board &board) : board_(board) {}
  // Returns the device numbers of the chip's partitions.
  std::vector<int> add(std::shared_ptr<MtdChip> chip);
  // "/dev/mtdN"
  static std::string path(int n);
  std::shared_ptr<MtdNode> node(int n) const;
  std::shared_ptr<MtdChip> chip_of(int n) const;
  int count() const { return static_cast<int>(nodes_.size()); }

 private:
  void write_proc();
  Board &board_;
  std::vector<std::shared_ptr<MtdNode>> nodes_;
};

}  // namespace sim
