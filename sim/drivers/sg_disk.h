// A SATA disk behind the kernel's SCSI/ATA translation layer, reached with
// SG_IO on its node ("/dev/sda", "/dev/sg0"): the fake of what the disk
// family expects of the kernel and the drive.
//
// Modelled:
// - SG_IO (0x2285) only, with interface id 'S' (else EINVAL); other
//   requests are refused with ENOTTY. Node::fail() makes the request fail.
// - ATA PASS-THROUGH (16) only; another command, or a protocol that does
//   not match the transfer direction, is refused with CHECK CONDITION,
//   ILLEGAL REQUEST (invalid field in CDB) and no ATA registers.
// - The drive: IDENTIFY DEVICE (a settable page; words 82, 85, 87 follow
//   the SMART state), SMART READ DATA, READ THRESHOLDS, ENABLE, DISABLE and
//   RETURN STATUS (verdict in LBA mid/high: 4F/C2, or F4/2C when a threshold
//   is exceeded), DOWNLOAD MICROCODE (modes 3 and 7, recorded; abortable).
//   SMART commands without the 4F/C2 signature, SMART data commands while
//   SMART is off and unknown commands abort (status ERR, error ABRT).
// - The answer as libata gives it: with CK_COND, CHECK CONDITION with
//   DRIVER_SENSE, sense key RECOVERED ERROR, "ATA pass through information
//   available" and the registers, in descriptor format (ATA Status Return
//   descriptor) or fixed format; a status with BSY, DF, ERR or DRQ gives
//   ABORTED COMMAND with the registers, with or without CK_COND. Without
//   CK_COND a success is GOOD with no sense.
// - AHCI's PIO data-in: the registers come from the PIO Setup FIS, whose
//   status still has DRQ, so a PIO data-in command with CK_COND is reported
//   aborted (status 0x58). A non-data command sent as PIO data-in moves no
//   data and returns the registers it was sent with (stale).
// - Spoiled answers for the fault cases: SCSI, host and driver status,
//   residue, sense data left out or without the ATA registers, ATA status.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class SgDisk : public Node {
 public:
  static constexpr uint32_t kSgIo = 0x2285;
  // Fixed: the SAT layout; FixedShifted: the layout of older kernels'
  // error answers (registers from byte 8 on; success stays descriptor).
  enum class SenseFormat { Descriptor, Fixed, FixedShifted };
  enum class SenseSpoil { Keep, None, NoAtaInfo, Garbage };
  // How the next answer(s) differ from what the drive gave.
  struct Spoil {
    std::optional<uint8_t> scsi_status;
    std::optional<uint16_t> host_status;
    std::optional<uint16_t> driver_status;
    std::optional<int> resid;
    SenseSpoil sense = SenseSpoil::Keep;
    std::optional<uint8_t> sense_key;
    std::optional<uint8_t> ata_status;
    std::optional<uint8_t> ata_error;
    int skip = 0;   // clean answers before the first spoiled one
    int times = 1;  // answers spoiled
  };
  // One request as the node saw it.
  struct Command {
    std::array<uint8_t, 16> cdb{};
    int direction = 0;  // SG_DXFER_*
    uint32_t dxfer_len = 0;
    uint32_t timeout_ms = 0;
    std::vector<uint8_t> data_out;
  };

  SgDisk();
  // Identity strings, written into the IDENTIFY page as ATA strings.
  void model(const std::string &s);
  void serial(const std::string &s);
  void firmware(const std::string &s);
  // Word n of the IDENTIFY page.
  void identify_word(unsigned n, uint16_t value);
  // The SMART READ DATA and READ THRESHOLDS pages.
  void smart_page(const std::array<uint8_t, 512> &page);
  void threshold_page(const std::array<uint8_t, 512> &page);
  void smart_enabled(bool on);
  bool smart_enabled() const;
  // Word 87 without its "valid" signature (bits 15-14 not 01).
  void command_set_words_valid(bool valid);
  void threshold_exceeded(bool yes);
  void abort_download(bool yes);
  void sense_format(SenseFormat f);
  void spoil(const Spoil &s);
  std::vector<Command> commands() const;
  // The image bytes received by DOWNLOAD MICROCODE, in order.
  std::vector<uint8_t> downloaded() const;

  int ioctl(uint32_t req, unsigned long arg) override;

 private:
  struct Result;
  void run(const uint8_t *cdb, int direction, uint8_t *data, uint32_t len, Result *res);
  void string_field(unsigned word, unsigned chars, const std::string &s);
  std::array<uint8_t, 512> identify_page() const;

  mutable std::mutex mu_;
  std::array<uint8_t, 512> identify_{};
  std::array<uint8_t, 512> smart_{};
  std::array<uint8_t, 512> thresholds_{};
  bool smart_on_ = true;
  bool words_valid_ = true;
  bool exceeded_ = false;
  bool abort_download_ = false;
  SenseFormat format_ = SenseFormat::Descriptor;
  std::vector<Spoil> spoils_;
  std::vector<Command> commands_;
  std::vector<uint8_t> downloaded_;
};

// The checksum byte (511) of a SMART page made valid.
void smart_checksum(std::array<uint8_t, 512> *page);

}  // namespace sim
