/*
 * Emulates a SATA disk behind the SG_IO request. ioctl() logs the 16-byte command block, run()
 * executes it against the stored pages and leaves the ATA registers in a Result, and ioctl() turns
 * these into sense data and SCSI status. A queued Spoil acts in two stages, on the registers
 * before the sense data is built and on the reply fields afterwards, so a test can falsify either
 * layer. The lock is held for the whole command; run(), identify_page() and string_field() take
 * none themselves.
 */
#include "sim/drivers/sg_disk.h"

#include <errno.h>
#include <scsi/sg.h>
#include <string.h>

namespace sim {

namespace {

constexpr uint8_t kStatusReady = 0x50, kStatusErr = 0x51;  // DRDY|DSC, and ERR
constexpr uint8_t kErrAbrt = 0x04;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint16_t kDriverSense = 0x08;

}  // namespace

// What one command leaves behind: the ATA output registers and the bytes moved. When refused is
// set the registers are not reported, since the command never reached the disk.
struct SgDisk::Result {
  bool refused = false;  // the translation layer refused the command block
  uint8_t error = 0, count = 0, lbal = 0, lbam = 0, lbah = 0, device = 0, status = kStatusReady;
  uint32_t moved = 0;    // bytes transferred
};

// Sets the last byte so that all 512 add up to 0 modulo 256: a sum of 0x34 over the first 511
// gives 0xCC. It has to run again after any change to the page.
void smart_checksum(std::array<uint8_t, 512> *page) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; i++) sum = static_cast<uint8_t>(sum + (*page)[i]);
  (*page)[511] = static_cast<uint8_t>(-sum);
}

// The setters used here each take mu_, so the constructor must not hold it. Words 85 and 87 are
// absent because identify_page() computes them.
SgDisk::SgDisk() {
  identify_word(0, 0x0040);
  identify_word(1, 16383);
  identify_word(3, 16);
  identify_word(6, 63);
  identify_word(47, 0x8010);
  identify_word(49, 0x0300);
  identify_word(53, 0x0007);
  identify_word(54, 16383);
  identify_word(55, 16);
  identify_word(56, 63);
  // Words 57 and 58 are the capacity of the geometry above, low word first: 16383 * 16 * 63 =
  // 16514064 = 0x00FBFC10. A change to words 54 to 56 has to be carried over here.
  identify_word(57, 0xFC10);
  identify_word(58, 0x00FB);
  identify_word(59, 0x0110);
  // The LBA28 sector count, low word first: 0x01000000 sectors of 512 bytes are 8 GiB.
  identify_word(60, 0x0000);
  identify_word(61, 0x0100);
  identify_word(63, 0x0407);
  identify_word(64, 0x0003);
  identify_word(65, 120);
  identify_word(66, 120);
  identify_word(67, 120);
  identify_word(68, 120);
  identify_word(80, 0x00F0);
  identify_word(81, 0x0016);
  identify_word(82, 0x4009);
  identify_word(83, 0x7400);
  identify_word(84, 0x4000);
  identify_word(86, 0x3400);
  identify_word(128, 0x0000);
  model("SIM SATA DISK");
  serial("SIM0001");
  firmware("1.0");
  // A SMART page with a few attributes and a matching threshold page.
  smart_[0] = 0x10;
  // Attribute id, normalised value and threshold.
  const uint8_t attrs[][3] = {{1, 100, 16}, {9, 100, 0}, {194, 64, 0}};
  for (size_t i = 0; i < 3; i++) {
    // Entries are 12 bytes long from offset 2, so attribute 9 starts at byte 14, in both pages
    // alike.
    uint8_t *a = &smart_[2 + 12 * i];
    a[0] = attrs[i][0];
    a[1] = 0x03;
    a[3] = attrs[i][1];
    // The worst value starts out equal to the current one.
    a[4] = attrs[i][1];
    a[5] = static_cast<uint8_t>(10 * (i + 1));
    uint8_t *t = &thresholds_[2 + 12 * i];
    t[0] = attrs[i][0];
    t[1] = attrs[i][2];
  }
  thresholds_[0] = 0x10;
  // The checksums come last because they cover the bytes filled in above.
  smart_checksum(&smart_);
  smart_checksum(&thresholds_);
}

// Writes a fixed-width identify string, cutting a longer text and padding a shorter one with
// spaces. "SIM0" is stored as "IS0M". chars must be even, or i ^ 1 would reach one byte past the
// field.
void SgDisk::string_field(unsigned word, unsigned chars, const std::string &s) {
  uint8_t *p = &identify_[2 * word];
  for (unsigned i = 0; i < chars; i++) {
    char c = i < s.size() ? s[i] : ' ';
    p[i ^ 1] = static_cast<uint8_t>(c);  // the characters of each word swapped
  }
}

void SgDisk::model(const std::string &s) {
  std::lock_guard<std::mutex> g(mu_);
  string_field(27, 40, s);
}
void SgDisk::serial(const std::string &s) {
  std::lock_guard<std::mutex> g(mu_);
  string_field(10, 20, s);
}
void SgDisk::firmware(const std::string &s) {
  std::lock_guard<std::mutex> g(mu_);
  string_field(23, 8, s);
}
// Stores the word low byte first and ignores an index past the page. Values given for words 85 and
// 87 never reach a caller, as identify_page() replaces them.
void SgDisk::identify_word(unsigned n, uint16_t value) {
  if (n >= 256) return;
  std::lock_guard<std::mutex> g(mu_);
  identify_[2 * n] = static_cast<uint8_t>(value);
  identify_[2 * n + 1] = static_cast<uint8_t>(value >> 8);
}
// The page is kept as given, checksum included, so a test can supply one that does not add up.
void SgDisk::smart_page(const std::array<uint8_t, 512> &page) {
  std::lock_guard<std::mutex> g(mu_);
  smart_ = page;
}
void SgDisk::threshold_page(const std::array<uint8_t, 512> &page) {
  std::lock_guard<std::mutex> g(mu_);
  thresholds_ = page;
}
void SgDisk::smart_enabled(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  smart_on_ = on;
}
bool SgDisk::smart_enabled() const {
  std::lock_guard<std::mutex> g(mu_);
  return smart_on_;
}
void SgDisk::command_set_words_valid(bool valid) {
  std::lock_guard<std::mutex> g(mu_);
  words_valid_ = valid;
}
void SgDisk::threshold_exceeded(bool yes) {
  std::lock_guard<std::mutex> g(mu_);
  exceeded_ = yes;
}
void SgDisk::abort_download(bool yes) {
  std::lock_guard<std::mutex> g(mu_);
  abort_download_ = yes;
}
void SgDisk::sense_format(SenseFormat f) {
  std::lock_guard<std::mutex> g(mu_);
  format_ = f;
}
void SgDisk::spoil(const Spoil &s) {
  std::lock_guard<std::mutex> g(mu_);
  spoils_.push_back(s);
}
std::vector<SgDisk::Command> SgDisk::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}
std::vector<uint8_t> SgDisk::downloaded() const {
  std::lock_guard<std::mutex> g(mu_);
  return downloaded_;
}

std::array<uint8_t, 512> SgDisk::identify_page() const {
  std::array<uint8_t, 512> p = identify_;
  // Word 85 bit 0: SMART enabled; word 87: 01 in bits 15-14 when valid.
  uint16_t w85 = static_cast<uint16_t>(0x3000 | (smart_on_ ? 1 : 0));
  uint16_t w87 = words_valid_ ? 0x4000 : 0x0000;
  // Byte offsets are twice the word number: word 85 lies at 170 and 171.
  p[170] = static_cast<uint8_t>(w85);
  p[171] = static_cast<uint8_t>(w85 >> 8);
  p[174] = static_cast<uint8_t>(w87);
  p[175] = static_cast<uint8_t>(w87 >> 8);
  return p;
}

// Runs one command block with mu_ held.
void SgDisk::run(const uint8_t *cdb, int direction, uint8_t *data, uint32_t len, Result *res) {
  // The protocol sits in bits 4 to 1: 0x06 gives 3 (no data), 0x08 gives 4 (PIO in), 0x0A gives 5
  // (PIO out).
  const uint8_t proto = (cdb[1] >> 1) & 0x0F;
  const uint8_t features = cdb[4], count = cdb[6], lbal = cdb[8], lbam = cdb[10], lbah = cdb[12];
  const uint8_t device = cdb[13], command = cdb[14];
  // The output registers start as an echo of the input, and commands change only those they report
  // through.
  res->count = count;
  res->lbal = lbal;
  res->lbam = lbam;
  res->lbah = lbah;
  res->device = device;
  if (cdb[0] != 0x85) {
    res->refused = true;
    return;
  }
  const bool pio_in = proto == 4, pio_out = proto == 5, non_data = proto == 3;
  // The transfer direction in the SG header must agree with the protocol. Other protocols, DMA
  // among them, are refused here too.
  if ((pio_in && direction != SG_DXFER_FROM_DEV) || (pio_out && direction != SG_DXFER_TO_DEV) ||
      (non_data && direction != SG_DXFER_NONE) || (!pio_in && !pio_out && !non_data)) {
    res->refused = true;
    return;
  }
  auto abort = [res] {
    res->status = kStatusErr;
    res->error = kErrAbrt;
  };
  auto give = [&](const std::array<uint8_t, 512> &page) {
    if (!pio_in) {
      abort();
      return;
    }
    // A shorter buffer receives the first part of the page; a longer one is filled for 512 bytes
    // only.
    uint32_t n = len < 512 ? len : 512;
    memcpy(data, page.data(), n);
    res->moved = n;
  };
  switch (command) {
    case 0xEC:
      give(identify_page());
      return;
    case 0xB0: {
      // SMART commands carry this signature in LBA mid and high.
      if (lbam != 0x4F || lbah != 0xC2) return abort();
      const bool data_cmd = features == 0xD0 || features == 0xD1;
      if (pio_in && !data_cmd) return;  // stale registers, nothing moves
      // While SMART is off, only the enable command (0xD8) gets past this point.
      if (!smart_on_ && features != 0xD8) return abort();
      switch (features) {
        case 0xD0:
          return give(smart_);
        case 0xD1:
          return give(thresholds_);
        case 0xD8:
          if (!non_data) return abort();
          smart_on_ = true;
          return;
        case 0xD9:
          if (!non_data) return abort();
          smart_on_ = false;
          return;
        case 0xDA:
          if (!non_data) return abort();
          // An exceeded threshold is told by the changed signature 0xF4, 0x2C; otherwise the
          // echoed 0x4F, 0xC2 stands.
          if (exceeded_) {
            res->lbam = 0xF4;
            res->lbah = 0x2C;
          }
          return;
        default:
          return abort();
      }
    }
    case 0x92: {
      if (!pio_out || abort_download_ || (features != 0x03 && features != 0x07)) return abort();
      // The block count is split over two registers: count 0x00 with LBA low 0x01 means 256
      // blocks, so the buffer must hold exactly 131072 bytes.
      uint32_t blocks = count | (static_cast<uint32_t>(lbal) << 8);
      if (blocks == 0 || blocks * 512u != len) return abort();
      // Appended, so an image sent in several commands builds up in order of arrival.
      downloaded_.insert(downloaded_.end(), data, data + len);
      res->moved = len;
      return;
    }
    default:
      return abort();
  }
}

int SgDisk::ioctl(uint32_t req, unsigned long arg) {
  if (req != kSgIo) {
    errno = ENOTTY;
    return -1;
  }
  auto *h = reinterpret_cast<sg_io_hdr_t *>(arg);
  // Sixteen bytes are copied from cmdp below, so a shorter command block is turned away first.
  if (h == nullptr || h->interface_id != 'S' || h->cmdp == nullptr || h->cmd_len < 16) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> g(mu_);
  Command c;
  memcpy(c.cdb.data(), h->cmdp, 16);
  c.direction = h->dxfer_direction;
  c.dxfer_len = h->dxfer_len;
  c.timeout_ms = h->timeout;
  auto *data = static_cast<uint8_t *>(h->dxferp);
  if (h->dxfer_direction == SG_DXFER_TO_DEV && data != nullptr) c.data_out.assign(data, data + h->dxfer_len);
  // Logged before it runs, so refused and aborted commands appear in commands() as well.
  commands_.push_back(c);

  Result r;
  run(c.cdb.data(), h->dxfer_direction, data, h->dxfer_len, &r);
  // CK_COND asks for the ATA registers even when the command succeeds.
  const bool ck_cond = (c.cdb[2] & 0x20) != 0;
  Spoil sp;
  // Only the front entry counts. With skip 2 and times 1, two commands pass untouched, the third
  // is spoiled, and the next entry then moves up.
  if (!spoils_.empty()) {
    if (spoils_.front().skip > 0) {
      spoils_.front().skip--;
    } else {
      sp = spoils_.front();
      if (--spoils_.front().times <= 0) spoils_.erase(spoils_.begin());
    }
  }
  // Replaced before the status is judged, so a spoiled status also decides the sense key.
  if (sp.ata_status) r.status = *sp.ata_status;
  if (sp.ata_error) r.error = *sp.ata_error;
  // AHCI takes the answer registers of a PIO data-in command from the PIO
  // Setup FIS, whose status still shows DRQ: asked for them (CK_COND), the
  // translation layer sees DRQ and reports the command as aborted.
  const bool pio_in = ((c.cdb[1] >> 1) & 0x0F) == 4;
  // 0x58 is the ready status with DRQ added, which counts as failed below although the data has
  // already been moved. A status with ERR set is kept.
  if (pio_in && ck_cond && !r.refused && (r.status & 0x01) == 0) r.status = 0x58;
  // libata makes sense data for BSY, DF, ERR or DRQ in the status.
  const bool failed = (r.status & 0xA9) != 0;
  uint8_t sense[32] = {};
  size_t sense_len = 0;
  uint8_t key = 0x01, asc = 0x00, ascq = 0x1D;  // RECOVERED ERROR, ATA information available
  bool with_regs = true;
  if (r.refused) {
    key = 0x05, asc = 0x24, ascq = 0x00, with_regs = false;  // ILLEGAL REQUEST, invalid field in CDB
  } else if (failed) {
    key = 0x0B, asc = 0x00, ascq = 0x00;  // ABORTED COMMAND
  }
  h->status = 0;
  h->masked_status = 0;
  h->host_status = 0;
  h->driver_status = 0;
  // A 1024-byte identify request moves 512 bytes and leaves a residual of 512.
  h->resid = h->dxfer_direction == SG_DXFER_NONE ? 0 : static_cast<int>(h->dxfer_len - r.moved);
  h->duration = 1;
  h->info = 0;
  if (sp.sense_key) key = *sp.sense_key;
  if (sp.sense == SenseSpoil::NoAtaInfo) {
    with_regs = false;
    // This qualifier announces ATA information, so it goes when the registers do.
    if (key == 0x01 && asc == 0x00 && ascq == 0x1D) ascq = 0x00;
  }
  // The format of this answer: descriptor on success with CK_COND, and
  // the fixed form of older kernels (registers shifted) only on errors.
  SenseFormat format = format_;
  if (format == SenseFormat::FixedShifted && !failed && !sp.sense_key) format = SenseFormat::Descriptor;
  // A plain success without CK_COND skips this block and returns good status with no sense data.
  if (ck_cond || r.refused || failed || sp.sense_key) {
    if (format == SenseFormat::Descriptor) {
      sense[0] = 0x72;
      sense[1] = key;
      sense[2] = asc;
      sense[3] = ascq;
      sense_len = 8;
      if (with_regs) {
        // The ATA status return descriptor: 2 header bytes and 12 more, which with the 8-byte
        // sense header make 22. The skipped even offsets belong to the high bytes of 48-bit
        // commands and stay zero.
        uint8_t *d = &sense[8];
        d[0] = 0x09;
        d[1] = 0x0C;
        d[3] = r.error;
        d[5] = r.count;
        d[7] = r.lbal;
        d[9] = r.lbam;
        d[11] = r.lbah;
        d[12] = r.device;
        d[13] = r.status;
        sense[7] = 14;
        sense_len = 22;
      }
    } else if (format == SenseFormat::FixedShifted) {
      // Older kernels write the registers from byte 8 on: error, status,
      // device, count at 8-11, LBA low at 17 (LBA mid and high fall
      // outside the 18 bytes returned).
      sense[0] = 0x70;
      sense[2] = key;
      sense[7] = 10;
      sense[12] = asc;
      sense[13] = ascq;
      if (with_regs) {
        sense[8] = r.error;
        sense[9] = r.status;
        sense[10] = r.device;
        sense[11] = r.count;
        sense[17] = r.lbal;
      }
      sense_len = 18;
    } else {
      sense[0] = 0x70;
      sense[2] = key;
      // Ten bytes follow byte 7, which gives the 18 bytes returned.
      sense[7] = 10;
      sense[12] = asc;
      sense[13] = ascq;
      if (with_regs) {
        sense[3] = r.error;
        sense[4] = r.status;
        sense[5] = r.device;
        sense[6] = r.count;
        sense[9] = r.lbal;
        sense[10] = r.lbam;
        sense[11] = r.lbah;
      }
      sense_len = 18;
    }
    h->status = kCheckCondition;
    h->masked_status = kCheckCondition >> 1;
    h->driver_status = kDriverSense;
  }
  // Only the sense bytes are withheld; a CHECK CONDITION set above remains, leaving the caller a
  // failure without an explanation.
  if (sp.sense == SenseSpoil::None) sense_len = 0;
  if (sp.sense == SenseSpoil::Garbage) {
    memset(sense, 0x5A, sizeof sense);
    // Response code 0 is no valid sense format.
    sense[0] = 0x00;
    sense_len = 18;
  }
  // These overrides come after the computed values so that they win over them.
  if (sp.scsi_status) {
    h->status = *sp.scsi_status;
    h->masked_status = static_cast<uint8_t>(*sp.scsi_status >> 1);
  }
  if (sp.host_status) h->host_status = *sp.host_status;
  if (sp.driver_status) h->driver_status = *sp.driver_status;
  if (sp.resid) h->resid = *sp.resid;
  // Sense data is cut to the room the caller offers, and sb_len_wr reports the cut length.
  size_t n = sense_len < h->mx_sb_len ? sense_len : h->mx_sb_len;
  if (h->sbp != nullptr && n > 0) memcpy(h->sbp, sense, n);
  h->sb_len_wr = static_cast<unsigned char>(n);
  // Checked after the overrides, so a spoiled status raises the flag too.
  if (h->status != 0 || h->host_status != 0 || h->driver_status != 0) h->info |= SG_INFO_CHECK;
  // The request itself succeeds even when the command failed; the failure travels in the header.
  return 0;
}

}  // namespace sim
