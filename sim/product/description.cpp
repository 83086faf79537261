/*
 * Turns a JSON text into devices, files and kernel settings on a Board, and looks after the
 * directory that carries state from one run to the next. build() reads the small settings itself
 * and passes the root object to one builder after another. Their Readers share a single error
 * string, and success means that it is still empty; after an error, what was already installed
 * stays on the Board. The flash and memory files that the builders name lie in directories made by
 * prepare_state(), so with a state directory the order is lock_state(), prepare_state(), build().
 */
#include "sim/product/description.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// The library builds without exceptions: a malformed document is reported
// by parse() as a discarded value, and every access below checks the type
// first, so nothing would throw.
#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include "sim/chips.h"
#include "sim/drivers/armbsp_log.h"
#include "sim/drivers/cpu_misc.h"
#include "sim/drivers/tovi_bus.h"
#include "sim/drivers/tovi_sysctl.h"
#include "sim/kbox.h"
#include "sim/uio.h"

namespace sim::product {

namespace {

using json = nlohmann::json;

// Reads typed values out of one object, remembering the first error with
// the path of the entry it concerns.
class Reader {
 public:
  // Keeps a reference to j and a pointer to the caller's string, so both have to outlive the
  // Reader. A nested Reader gets the same err, which makes one error visible to the whole build.
  Reader(const json &j, std::string path, std::string *err) : j_(j), path_(std::move(path)), err_(err) {}

  bool ok() const { return err_->empty(); }
  // A value that is not an object behaves like one without keys, so a bare number in the "uio"
  // list ends as "board.uio[0].name: missing".
  const json *get(const char *key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  std::string at(const char *key) const { return path_ + "." + key; }

  // Keeps the first error and drops later ones, since the defaults returned after a failure can
  // cause errors of their own.
  void fail(const std::string &where, const std::string &what) const {
    if (err_->empty()) *err_ = where + ": " + what;
  }

  // A number: a JSON integer, or a string in C notation ("0x9F000000").
  uint64_t num(const char *key, uint64_t def, bool required = false) const {
    // Even a missing required key returns def, so callers look at ok() before they use the number.
    const json *v = get(key);
    if (v == nullptr) {
      if (required) fail(at(key), "missing");
      return def;
    }
    return to_num(*v, at(key), def);
  }
  uint64_t to_num(const json &v, const std::string &where, uint64_t def) const {
    // The parser stores an integer without a minus sign as unsigned, so -1 and 1.5 both fall
    // through to the error.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      // strtoull sets errno on overflow but never clears it, hence the reset. Base 0 reads "0x10"
      // as 16, "10" as 10 and "010" as 8; the check on *end refuses trailing text such as "64K".
      errno = 0;
      char *end = nullptr;
      unsigned long long n = strtoull(s.c_str(), &end, 0);
      if (!s.empty() && s[0] != '-' && errno == 0 && end != nullptr && *end == '\0') return n;
    }
    fail(where, "expected a non-negative number (or a string such as \"0x1000\")");
    return def;
  }
  std::string str(const char *key, const std::string &def, bool required = false) const {
    const json *v = get(key);
    if (v == nullptr) {
      if (required) fail(at(key), "missing");
      return def;
    }
    if (!v->is_string()) {
      fail(at(key), "expected a string");
      return def;
    }
    return v->get<std::string>();
  }
  bool flag(const char *key, bool def) const {
    const json *v = get(key);
    if (v == nullptr) return def;
    if (!v->is_boolean()) {
      fail(at(key), "expected true or false");
      return def;
    }
    return v->get<bool>();
  }
  // An array entry (nullptr and no error when absent).
  const json *array(const char *key) const {
    const json *v = get(key);
    if (v != nullptr && !v->is_array()) {
      fail(at(key), "expected an array");
      return nullptr;
    }
    return v;
  }
  const json *object(const char *key) const {
    const json *v = get(key);
    if (v != nullptr && !v->is_object()) {
      fail(at(key), "expected an object");
      return nullptr;
    }
    return v;
  }
  const std::string &path() const { return path_; }
  std::string *err() const { return err_; }

 private:
  const json &j_;
  std::string path_;
  std::string *err_;
};

// index_path("board.uio", 2) gives "board.uio[2]".
std::string index_path(const std::string &base, size_t k) { return base + "[" + std::to_string(k) + "]"; }

// A board path the description may name: absolute, no "..", no empty name.
bool board_path_ok(const std::string &p) {
  // A trailing slash is refused here because getline() yields no empty part after the last
  // separator; the loop catches the others, as in "/etc//x".
  if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
  std::stringstream ss(p.substr(1));
  std::string part;
  while (std::getline(ss, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// A plain name (a file in a state directory, a device name).
bool name_ok(const std::string &n) {
  // Accepted names become parts of host paths, such as the .mem and .img files in the state
  // directory, so a slash in one could lead out of it. The cast keeps bytes from 0x80 up valid
  // where char is signed.
  if (n.empty() || n == "." || n == ".." || n.size() > 64) return false;
  for (char c : n)
    if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

bool read_host_file(const std::string &path, std::string *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

void build_cpu(Board &b, const Reader &r) {
  const json *cpu = r.object("cpu");
  if (cpu == nullptr) return;
  Reader c(*cpu, r.at("cpu"), r.err());
  auto misc = install_cpu_misc(b);
  if (const json *ans = c.object("answers")) {
    for (auto it = ans->begin(); it != ans->end(); ++it) {
      const std::string where = c.at("answers") + "." + it.key();
      // The key is wrapped in a JSON string so that to_num() can read it: {"0x10": [1, "0x2"]}
      // answers request 16 with the words 1 and 2.
      uint64_t cmd = c.to_num(json(it.key()), where, 0);
      if (!c.ok()) return;
      if (!it.value().is_array()) {
        c.fail(where, "expected an array of words");
        return;
      }
      std::vector<uint32_t> words;
      for (size_t k = 0; k < it.value().size(); k++) {
        uint64_t w = c.to_num(it.value()[k], index_path(where, k), 0);
        if (w > 0xFFFFFFFFull) c.fail(index_path(where, k), "a word holds 32 bits");
        words.push_back(static_cast<uint32_t>(w));
      }
      if (cmd > 0xFFFFFFFFull) c.fail(where, "a request number holds 32 bits");
      if (!c.ok()) return;
      misc->answer(static_cast<uint32_t>(cmd), words);
    }
  }
  // Asked with get() because 0 is an accepted value: an absent key must not call
  // install_tovi_sysctl() at all. The bound is the largest int, as the value is passed on as one.
  if (c.get("cpu_type") != nullptr) {
    uint64_t t = c.num("cpu_type", 0);
    if (t > 0x7FFFFFFF) c.fail(c.at("cpu_type"), "out of range");
    if (c.ok()) install_tovi_sysctl(b)->cpu_type(static_cast<int>(t));
  }
}

void build_uio(Board &b, const Reader &r, const Options &o) {
  const json *list = r.array("uio");
  if (list == nullptr) return;
  for (size_t k = 0; k < list->size() && r.ok(); k++) {
    Reader u((*list)[k], index_path(r.at("uio"), k), r.err());
    std::string name = u.str("name", "", true);
    if (u.ok() && !name_ok(name)) u.fail(u.at("name"), "not a plain device name");
    std::vector<UioMap> maps;
    if (const json *ml = u.array("maps")) {
      for (size_t m = 0; m < ml->size() && u.ok(); m++) {
        Reader mr((*ml)[m], index_path(u.at("maps"), m), r.err());
        UioMap map;
        map.name = mr.str("name", "map" + std::to_string(m));
        map.addr = mr.num("addr", 0, true);
        map.size = mr.num("size", 0, true);
        if (mr.ok() && (map.size == 0 || map.size > (1ull << 30))) mr.fail(mr.at("size"), "from 1 byte to 1 GiB");
        maps.push_back(map);
      }
    }
    if (!u.ok()) return;
    bool named = u.str("naming", "numbered") == "named";
    std::string keep;
    // Stays empty without a state directory. prepare_state() creates the ram directory but does
    // not empty it, so files there outlive a run.
    if (!o.state_dir.empty()) keep = o.state_dir + "/ram/" + name + ".mem";
    auto dev = add_uio(b, name, maps, named ? UioNaming::Named : UioNaming::Numbered, -1,
                       u.str("version", "1.0"), keep);
    if (dev->memfd() < 0) u.fail(u.path(), "the device's memory cannot be made (" + keep + ")");
  }
}

void build_log(Board &b, const Reader &r) {
  const json *log = r.object("log");
  if (log == nullptr) return;
  Reader l(*log, r.at("log"), r.err());
  std::shared_ptr<ArmbspLogNode> node;
  for (const char *which : {"user", "bios"}) {
    const json *area = l.object(which);
    if (area == nullptr) continue;
    Reader a(*area, l.at(which), r.err());
    uint64_t addr = a.num("addr", 0, true), size = a.num("size", 0, true);
    if (!a.ok()) return;
    // Made at the first valid area and shared by both, so a "log" object with neither "user" nor
    // "bios" does not install /dev/armbsp_log here.
    if (!node) node = b.install<ArmbspLogNode>("/dev/armbsp_log");
    node->set_area(which[0] == 'u' ? ArmbspLogNode::kUserLogCfg : ArmbspLogNode::kBiosLogCfg, addr, size);
  }
  if (const json *kb = l.array("kbox")) {
    for (size_t k = 0; k < kb->size(); k++) {
      const json &n = (*kb)[k];
      if (!n.is_string() || !name_ok(n.get<std::string>())) {
        l.fail(index_path(l.at("kbox"), k), "expected a region name");
        return;
      }
      add_kbox_region(b, n.get<std::string>());
    }
  }
}

void build_mtd(Board &b, const Reader &r, const Options &o, Built *out) {
  const json *list = r.array("mtd");
  if (list == nullptr) return;
  if (!out->mtd) out->mtd = std::make_unique<Mtd>(b);
  for (size_t k = 0; k < list->size() && r.ok(); k++) {
    Reader c((*list)[k], index_path(r.at("mtd"), k), r.err());
    std::string name = c.str("name", "", true);
    if (c.ok() && !name_ok(name)) c.fail(c.at("name"), "not a plain chip name");
    std::string type = c.str("type", "nor");
    MtdGeometry g;
    if (type == "nor") {
      g = MtdGeometry::nor(c.num("size", 0, true), static_cast<uint32_t>(c.num("erase_size", 65536)));
      g.sector_erase = static_cast<uint32_t>(c.num("sector_erase", 0));
    } else if (type == "nand" || type == "mlc-nand") {
      g = MtdGeometry::nand(c.num("size", 0, true), static_cast<uint32_t>(c.num("erase_size", 131072)),
                            static_cast<uint32_t>(c.num("write_size", 2048)),
                            static_cast<uint32_t>(c.num("oob_size", 64)));
      // Shares the nand defaults and differs in the type alone, which is enough for the kept-image
      // check below to tell the two apart.
      if (type == "mlc-nand") g.type = 8;
    } else {
      c.fail(c.at("type"), "expected \"nor\", \"nand\" or \"mlc-nand\"");
    }
    if (!c.ok()) return;
    // erase_size is tested first, since the modulo would divide by zero.
    if (g.erase_size == 0 || g.size == 0 || g.size % g.erase_size != 0 || g.size > (1ull << 32)) {
      c.fail(c.path(), "size must be a multiple of erase_size, at most 4 GiB");
      return;
    }
    std::vector<MtdPart> parts;
    if (const json *pl = c.array("parts")) {
      for (size_t p = 0; p < pl->size() && c.ok(); p++) {
        Reader pr((*pl)[p], index_path(c.at("parts"), p), r.err());
        MtdPart part;
        part.name = pr.str("name", "", true);
        part.offset = pr.num("offset", 0);
        part.size = pr.num("size", 0);
        part.read_only = pr.flag("read_only", false);
        // Size 0 means up to the end of the chip: offset 0x20000 on a chip of 0x100000 bytes
        // covers 0x20000 to 0x100000. The test end <= offset below also catches an offset at or
        // past the chip's end and a sum that wrapped round.
        uint64_t end = part.size == 0 ? g.size : part.offset + part.size;
        if (pr.ok() && (part.offset % g.erase_size != 0 || end > g.size || end <= part.offset ||
                        (part.size % g.erase_size) != 0))
          pr.fail(pr.path(), "a partition is whole erase blocks inside the chip");
        parts.push_back(part);
      }
    }
    if (!c.ok()) return;
    std::shared_ptr<MtdChip> chip;
    std::string image;
    if (!o.state_dir.empty()) {
      image = o.state_dir + "/flash/" + name + ".img";
      chip = MtdChip::attach(image);  // a reboot: what the last run left
      if (chip && (chip->geometry().size != g.size || chip->geometry().erase_size != g.erase_size ||
                   chip->geometry().type != g.type || chip->parts().size() != (parts.empty() ? 1 : parts.size()))) {
        c.fail(c.path(), "the kept image " + image + " has another geometry; start with --reset");
        return;
      }
    }
    // Reached without a state directory or when attach() gave no chip. The factory image is
    // written only on this path, so a reboot keeps what the programs wrote to flash.
    if (!chip) {
      chip = MtdChip::create(g, parts, image);
      if (!chip) {
        c.fail(c.path(), "the flash image cannot be made");
        return;
      }
      // A new board: the factory contents, where the description has them.
      std::string content = c.str("image", "");
      if (c.ok() && !content.empty()) {
        // A relative name starts at base_dir: "fw.bin" with base_dir "/boards" reads
        // "/boards/fw.bin".
        std::string path = content[0] == '/' ? content : o.base_dir + "/" + content;
        std::string bytes;
        if (!read_host_file(path, &bytes)) {
          c.fail(c.at("image"), "cannot read " + path);
          return;
        }
        if (bytes.size() > g.size) {
          c.fail(c.at("image"), path + " is larger than the chip");
          return;
        }
        chip->fill(0, bytes.data(), bytes.size());
      }
    }
    // Each chip is armed separately with the same cut_after, once the factory image is in place.
    // The two cuts differ in the second argument and in the status given.
    if (o.cut == Cut::Power)
      chip->power_cut_after(o.cut_after, true, 0, CutAction::Exit, kPowerCutStatus);
    else if (o.cut == Cut::Reset)
      chip->power_cut_after(o.cut_after, false, 0, CutAction::Exit, kResetStatus);
    out->mtd->add(chip);
    out->chips.push_back(chip);
  }
}

void build_buses(Board &b, const Reader &r) {
  if (const json *list = r.array("i2c")) {
    for (size_t k = 0; k < list->size() && r.ok(); k++) {
      Reader bus((*list)[k], index_path(r.at("i2c"), k), r.err());
      uint64_t n = bus.num("bus", 0, true);
      if (!bus.ok()) return;
      auto node = install_tovi_i2c(b, static_cast<unsigned>(n));
      const json *chips = bus.array("chips");
      for (size_t c = 0; chips != nullptr && c < chips->size() && r.ok(); c++) {
        Reader cr((*chips)[c], index_path(bus.at("chips"), c), r.err());
        uint64_t addr = cr.num("addr", 0, true);
        uint64_t size = cr.num("size", 256), page = cr.num("page", 0), ab = cr.num("addr_bytes", 1);
        // I2C addresses have 7 bits, hence 0x7F. The ranges are checked before the casts below,
        // which would cut a larger value to a valid looking one: 0x150 would become 0x50.
        if (cr.ok() && (addr > 0x7F || size == 0 || size > (1u << 20) || (ab != 1 && ab != 2)))
          cr.fail(cr.path(), "addr up to 0x7F, size 1 byte to 1 MiB, addr_bytes 1 or 2");
        if (!cr.ok()) return;
        auto mem = std::make_shared<I2cMemory>(size, page, static_cast<unsigned>(ab));
        mem->write_protect(cr.flag("write_protect", false));
        node->attach(static_cast<uint8_t>(addr), mem);
      }
    }
  }
  if (const json *list = r.array("mdio")) {
    // One node serves every entry, and each PHY is attached to it by bus and phy number. It is
    // made at the first valid entry, so an empty list installs nothing.
    std::shared_ptr<ToviMdio> node;
    for (size_t k = 0; k < list->size() && r.ok(); k++) {
      Reader p((*list)[k], index_path(r.at("mdio"), k), r.err());
      uint64_t bus = p.num("bus", 0), phy = p.num("phy", 0, true), id = p.num("id", 0x01410DD0);
      if (p.ok() && (phy > 31 || id > 0xFFFFFFFFull || bus > 0xFFFFFFFFull)) p.fail(p.path(), "phy up to 31, id 32 bits");
      if (!p.ok()) return;
      if (!node) node = install_tovi_mdio(b);
      node->attach(static_cast<uint32_t>(bus), static_cast<uint8_t>(phy),
                   std::make_shared<MdioPhy>(static_cast<uint32_t>(id)));
    }
  }
  if (const json *list = r.array("spi")) {
    for (size_t k = 0; k < list->size() && r.ok(); k++) {
      Reader s((*list)[k], index_path(r.at("spi"), k), r.err());
      uint64_t bus = s.num("bus", 0), cs = s.num("cs", 0);
      std::string type = s.str("type", "memory");
      if (s.ok() && (cs > 255 || bus > 255)) s.fail(s.path(), "bus and cs up to 255");
      if (!s.ok()) return;
      std::shared_ptr<SpiChip> chip;
      if (type == "loopback") {
        chip = std::make_shared<SpiLoopback>();
      } else if (type == "memory") {
        uint64_t size = s.num("size", 65536), page = s.num("page", 256), ab = s.num("addr_bytes", 2);
        if (s.ok() && (size == 0 || size > (1u << 24) || page == 0 || ab < 1 || ab > 3))
          s.fail(s.path(), "size 1 byte to 16 MiB, page above 0, addr_bytes 1 to 3");
        if (!s.ok()) return;
        chip = std::make_shared<SpiMemory>(size, page, static_cast<unsigned>(ab));
      } else {
        s.fail(s.at("type"), "expected \"memory\" or \"loopback\"");
        return;
      }
      install_tovi_spi(b, static_cast<unsigned>(bus))->attach(static_cast<uint8_t>(cs), chip);
    }
  }
}

void build_files(Board &b, const Reader &r) {
  if (const json *mods = r.object("modules")) {
    for (auto it = mods->begin(); it != mods->end(); ++it) {
      if (!name_ok(it.key()) || !it.value().is_string()) {
        r.fail(r.at("modules") + "." + it.key(), "expected a module name and a version string");
        return;
      }
      b.module_version(it.key(), it.value().get<std::string>());
    }
  }
  if (const json *ifs = r.array("interfaces")) {
    for (size_t k = 0; k < ifs->size() && r.ok(); k++) {
      Reader i((*ifs)[k], index_path(r.at("interfaces"), k), r.err());
      std::string name = i.str("name", "", true);
      // Linux limits an interface name to 16 bytes including the closing zero.
      if (i.ok() && (!name_ok(name) || name.size() > 15)) i.fail(i.at("name"), "an interface name of up to 15 bytes");
      std::string mac = i.str("mac", "00:00:00:00:00:00");
      uint64_t mtu = i.num("mtu", 1500);
      std::string state = i.str("operstate", "up");
      if (!i.ok()) return;
      const std::string base = "/sys/class/net/" + name;
      b.file(base + "/address", mac + "\n");
      b.file(base + "/mtu", std::to_string(mtu) + "\n");
      b.file(base + "/operstate", state + "\n");
      // The index follows the position in the list, starting at 2 as Linux gives 1 to loopback:
      // the third entry gets 4.
      b.file(base + "/ifindex", std::to_string(k + 2) + "\n");
    }
  }
  if (const json *files = r.object("files")) {
    for (auto it = files->begin(); it != files->end(); ++it) {
      const std::string where = r.at("files") + "." + it.key();
      if (!board_path_ok(it.key())) {
        r.fail(where, "expected an absolute board path without \"..\"");
        return;
      }
      std::string content;
      if (it.value().is_string()) {
        content = it.value().get<std::string>();
      } else if (it.value().is_object()) {
        // {"repeat": "line %n of %count\n", "count": N}: generated text.
        Reader g(it.value(), where, r.err());
        std::string line = g.str("repeat", "", true);
        uint64_t count = g.num("count", 1);
        // Checked before the loop, so an oversized count never builds the text. A count of 0 gives
        // an empty file.
        if (g.ok() && count > 100000) g.fail(g.at("count"), "at most 100000 lines");
        if (!g.ok()) return;
        for (uint64_t n = 1; n <= count; n++) {
          std::string l = line;
          // With the line "%n/%count\n" and count 2 the text is 1/2 and 2/2 on two lines. The
          // replacement is digits only and cannot form a new token, so the inner loop ends.
          for (auto [key, val] : {std::pair<const char *, uint64_t>{"%count", count}, {"%n", n}}) {
            size_t at;
            while ((at = l.find(key)) != std::string::npos) l.replace(at, strlen(key), std::to_string(val));
          }
          content += l;
        }
      } else {
        r.fail(where, "expected the file's text");
        return;
      }
      // A file the board keeps (under <state>/root) is written only once, so
      // what the programs changed in it survives the next start.
      if (it.key().rfind("/orvane/", 0) == 0 && b.exists(it.key())) continue;
      b.file(it.key(), content);
    }
  }
}

int rm_entry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }

// Makes one level only, so callers create a parent before its children. A directory that already
// exists counts as success.
bool make_dir(const std::string &p) { return ::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

// True means that nothing is left at the path, so one that did not exist is a success. lstat()
// also sees a dangling link, which stat() would report as absent.
bool remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // FTW_DEPTH visits a directory after its contents, when remove() can delete it; FTW_PHYS removes
  // links themselves and does not follow them out of the tree. The result is ignored because the
  // lstat() below decides.
  nftw(path.c_str(), rm_entry, 32, FTW_DEPTH | FTW_PHYS);
  return lstat(path.c_str(), &st) != 0;
}

// Returns a descriptor that holds the lock for as long as it stays open, or -1 with *err set; the
// caller owns it. prepare_state() takes no lock itself, so this one has to be held first, or the
// trees of a running board could be deleted.
int lock_state(const std::string &dir, std::string *err) {
  if (!make_dir(dir)) {
    *err = "state directory " + dir + ": " + strerror(errno);
    return -1;
  }
  const std::string path = dir + "/lock";
  // O_CLOEXEC keeps the descriptor out of programs started later: a flock() lock belongs to the
  // open file, and a child holding a copy would keep the directory locked after this process
  // ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *err = "state directory " + path + ": " + strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *err = "state directory " + dir + " is in use by another run of the simulated board";
    ::close(fd);
    return -1;
  }
  return fd;
}

bool prepare_state(const std::string &dir, std::string *err) {
  // The empty entry is the directory itself; the order puts each parent before its children.
  // Contents of /flash and /ram are left alone.
  for (const char *sub : {"", "/root", "/flash", "/ram"}) {
    if (!make_dir(dir + sub)) {
      *err = "state directory " + dir + sub + ": " + strerror(errno);
      return false;
    }
  }
  // What a boot makes anew: device nodes, kernel files, the RAM disk.
  for (const char *sub : {"/dev", "/proc", "/sys", "/tmp"}) {
    std::string p = dir + "/root" + sub;
    if (!remove_tree(p) || !make_dir(p)) {
      *err = "state directory " + p + ": cannot be made anew";
      return false;
    }
  }
  for (const char *sub : {"/orvane", "/orvane/lib"}) {
    if (!make_dir(dir + "/root" + sub)) {
      *err = "state directory " + dir + "/root" + sub + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

bool build(Board &b, const std::string &text, const Options &o, Built *out, std::string *err) {
  // Reader::ok() means that this string is empty, so text from an earlier call would make the
  // whole build fail.
  err->clear();
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    *err = "board description: not valid JSON";
    return false;
  }
  if (!doc.is_object()) {
    *err = "board description: expected an object";
    return false;
  }
  // Paths in errors start here: a first uio entry without a name ends up as "board description:
  // board.uio[0].name: missing".
  Reader r(doc, "board", err);
  out->name = r.str("name", "simulated board");
  b.dir("/tmp");
  b.cmdline(r.str("cmdline", "console=ttyAMA0,115200"));
  if (const json *mi = r.object("meminfo")) {
    Reader m(*mi, r.at("meminfo"), err);
    // The defaults are checked as well: free_kb is 131072 when absent, so a smaller total_kb needs
    // its own free_kb.
    uint64_t total = m.num("total_kb", 524288), free_kb = m.num("free_kb", 131072);
    if (m.ok() && free_kb > total) m.fail(m.path(), "free_kb above total_kb");
    if (m.ok()) b.meminfo(total, free_kb);
  } else {
    b.meminfo(524288, 131072);
  }
  if (const json *l1 = r.object("l1_dcache")) {
    Reader c(*l1, r.at("l1_dcache"), err);
    std::string size = c.str("size", "32K"), line = c.str("line", "64");
    if (c.ok()) b.l1_dcache(size, line);
  }
  // This order is also the order of the checks: with errors in both "uio" and "mtd", the one in
  // "uio" is reported.
  if (r.ok()) build_cpu(b, r);
  if (r.ok()) build_uio(b, r, o);
  if (r.ok()) build_log(b, r);
  if (r.ok()) build_mtd(b, r, o, out);
  if (r.ok()) build_buses(b, r);
  if (r.ok()) build_files(b, r);
  if (!r.ok()) *err = "board description: " + *err;
  return err->empty();
}

}  // namespace sim::product
