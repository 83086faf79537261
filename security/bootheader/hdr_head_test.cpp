// The jump header: header fields, round trips across image and header
// lengths (bind head, bind table, CRC and checksum words follow the image),
// and every refusal, with buffers sized exactly so that a read past them
// shows under the sanitizers.
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bsp/bootheader.h"
#include "bsp/log.h"
#include "bsp/util.h"
#include "sim/board.h"
#include "sim/capture.h"

namespace {

using ::testing::HasSubstr;

// Copies the word out, so the byte buffer needs no alignment; the caller keeps off + 4 within the
// vector.
u32 get32(const std::vector<u8> &b, size_t off) {
  u32 v;
  memcpy(&v, b.data() + off, 4);
  return v;
}
void put32(std::vector<u8> &b, size_t off, u32 v) { memcpy(b.data() + off, &v, 4); }

// Sums whole words modulo 2^32 and leaves out a tail of 1 to 3 bytes, as the checksum loop in the
// header code does. Both must treat the tail alike or the zero-sum checks fail.
u32 word_sum(const std::vector<u8> &b, size_t from, size_t len) {
  u32 s = 0;
  for (size_t i = 0; i + 4 <= len; i += 4) s += get32(b, from + i);
  return s;
}

// An image with a consistent bind head at pos and `entries` bind-table
// entries: the head covers the whole image with its checksum region.
std::vector<u8> image(u32 len, u32 pos, u32 entries) {
  // The caller must leave room for the five head words at pos, and pos must be at least 72 so that
  // the head does not overlap word 68.
  std::vector<u8> b(len);
  for (u32 i = 0; i < len; i++) b[i] = static_cast<u8>(i * 13 + 1);
  // A branch whose offset field counts words, so a header of n bytes must add n / 4 to it.
  put32(b, 0, 0x14000040);
  put32(b, 68, pos);
  // These three words (own position, a further offset, region length) are the ones that grow by
  // the header length when the image moves.
  put32(b, pos, pos);
  put32(b, pos + 4, pos + 0x40);
  put32(b, pos + 8, len);
  // Fills as many of the 64 slots as fit. Slots from `entries` on are marked 'x', which ends the
  // walk over the table, and each slot gets a different offset so that a mix-up shows.
  for (u32 k = 0; k < 64; k++) {
    size_t e = pos + 64 + k * 64;
    if (e + 64 > len) break;
    b[e] = k < entries ? 'Z' : 'x';
    put32(b, e + 40, 0x1000 + k * 0x100);
  }
  // Order matters: the CRC covers the bytes before the head, but the CRC word itself lies in the
  // checksum region, so it must be final before the sum is taken. The checksum word is zeroed
  // first and then set to the negated sum, which makes the region add up to 0 modulo 2^32.
  put32(b, pos + 12, dc_crc32(0, b.data(), pos));
  put32(b, pos + 16, 0);
  put32(b, pos + 16, 0u - word_sum(b, 0, len));
  return b;
}

u32 add(const std::vector<u8> &img, std::vector<u8> &out, u32 hdr_len) {
  // Sized to exactly image plus header, so a write past the total leaves the vector's contents.
  out.assign(img.size() + hdr_len, 0);
  return dc_add_hdr_head(reinterpret_cast<const u32 *>(img.data()), static_cast<u32>(img.size()), out.data(),
                         static_cast<u32>(out.size()), hdr_len);
}

class HdrHead : public ::testing::Test {
 protected:
  void SetUp() override { sim::capture_stdout([] { __bsp_log(BSP_LOG_LEVEL_DETAIL, "start\n"); }); }
  sim::Board board_;
};

TEST_F(HdrHead, HeaderFields) {
  std::vector<u8> img = image(2048, 256, 3), out;
  ASSERT_EQ(add(img, out, 512), 0u);
  EXPECT_EQ(get32(out, 0), 0x14000040u + 512 / 4);
  EXPECT_EQ(get32(out, 68), 256u + 512);
  EXPECT_EQ(get32(out, 112), 0x484A4253u);
  EXPECT_EQ(get32(out, 116), 1u);
  EXPECT_EQ(get32(out, 128), 512u);
  // The header keeps both positions: word 68 has the moved one (768), this word the original, and
  // the next word names offset 68 as the place of the moved one.
  EXPECT_EQ(get32(out, 132), 256u);
  EXPECT_EQ(get32(out, 136), 68u);
  EXPECT_STREQ(reinterpret_cast<const char *>(&out[144]), "security boot jump hdr.");
  std::string when(reinterpret_cast<const char *>(&out[176]));
  // Only the shape "YYYY-mm-dd HH:MM:SS" is checked, not the time itself.
  EXPECT_EQ(when.size(), 19u);
  EXPECT_EQ(when[4], '-');
  EXPECT_EQ(when[13], ':');
  for (size_t i = 4; i < 68; i++) EXPECT_EQ(out[i], 0) << i;
  // The time text starts at 176 and takes 19 characters and a terminator, so the rest of the 256
  // field bytes from 196 on stays zero. Beyond the fields, a longer header keeps its 0xFF fill.
  for (size_t i = 196; i < 256; i++) EXPECT_EQ(out[i], 0) << i;
  for (size_t i = 256; i < 512; i++) EXPECT_EQ(out[i], 0xFF) << i;
  u32 hdr = 0;
  EXPECT_EQ(dc_get_hdr_head_len(reinterpret_cast<const u32 *>(out.data()), static_cast<u32>(out.size()), &hdr), 0u);
  EXPECT_EQ(hdr, 512u);
}

TEST_F(HdrHead, FirstWordOfA256ByteHeader) {
  std::vector<u8> img = image(1024, 128, 1), out;
  ASSERT_EQ(add(img, out, 256), 0u);
  // 0x40 + 256 / 4 is 0x80.
  EXPECT_EQ(get32(out, 0), 0x14000080u);
}

TEST_F(HdrHead, RoundTripsAcrossLengths) {
  // The lengths hit the edges. A 132-byte header ends right after the length word, dropping the
  // later fields, yet removal still works from words 68, 112 and 128. In the 4096-byte image the
  // table starts at 136, so only 61 of the 64 entries fit and the image end stops the walk. 4099
  // leaves three bytes outside the checksum. 404 has room for exactly three whole entries, and in
  // 148 the head's 20 bytes at 128 end with the image, leaving no table at all.
  struct Case {
    u32 len, pos, entries, hdr;
  } cases[] = {{1024, 128, 1, 256}, {2048, 256, 3, 512}, {2048, 256, 0, 132}, {4096, 72, 64, 1028},
               {4099, 200, 5, 256}, {404, 128, 3, 256}, {148, 128, 0, 256}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << "/" << c.pos << "/" << c.hdr);
    std::vector<u8> img = image(c.len, c.pos, c.entries), out;
    ASSERT_EQ(add(img, out, c.hdr), 0u);
    const u8 *moved = out.data() + c.hdr;
    // The bind table and the bind head follow the image.
    for (u32 k = 0; k < 64; k++) {
      size_t e = c.pos + 64 + k * 64;
      if (e + 64 > c.len) break;
      u32 was = get32(img, e + 40), now;
      memcpy(&now, moved + e + 40, 4);
      // Slots behind the first unused one must keep their offsets.
      EXPECT_EQ(now, k < c.entries ? was + c.hdr : was) << k;
    }
    std::vector<u8> whole(out);
    EXPECT_EQ(get32(whole, c.hdr + c.pos), c.pos + c.hdr);
    EXPECT_EQ(get32(whole, c.hdr + c.pos + 8), c.len + c.hdr);
    // After the move the CRC starts at the header's first byte, so it covers the header as well as
    // the image up to the head.
    EXPECT_EQ(get32(whole, c.hdr + c.pos + 12), dc_crc32(0, whole.data(), c.pos + c.hdr));
    EXPECT_EQ(word_sum(whole, 0, c.len + c.hdr), 0u);

    // back_len goes in as the capacity and comes out as the image length; the 16 spare bytes make
    // the two differ.
    std::vector<u8> back(c.len + 16, 0xEE);
    u32 back_len = static_cast<u32>(back.size());
    ASSERT_EQ(dc_del_hdr_head(reinterpret_cast<const u32 *>(out.data()), static_cast<u32>(out.size()), back.data(),
                              &back_len),
              0u);
    EXPECT_EQ(back_len, c.len);
    back.resize(c.len);
    // Equality includes the CRC and checksum words: image() built them by the same rules, so
    // computing them again over the restored image must give the original values.
    EXPECT_EQ(back, img);
  }
}

TEST_F(HdrHead, AddRefusals) {
  std::vector<u8> good = image(1024, 128, 1);
  std::vector<u8> no_pos = image(1024, 128, 1);
  put32(no_pos, 68, 0);
  std::vector<u8> all_ones = image(1024, 128, 1);
  put32(all_ones, 68, 0xFFFFFFFF);
  std::vector<u8> far = image(1024, 128, 1);
  put32(far, 68, 1024);
  std::vector<u8> bad_head = image(1024, 128, 1);
  put32(bad_head, 128, 129);
  std::vector<u8> big_region = image(1024, 128, 1);
  put32(big_region, 136, 2000);
  std::vector<u8> wrap_region = image(1024, 128, 1);
  put32(wrap_region, 136, 0xFFFFFF9Bu);  // plus the header: 0x9B after a wrap
  std::vector<u8> head_at_end = image(1024, 128, 1);
  put32(head_at_end, 68, 1012);  // five words would pass the end
  std::vector<u8> tiny(8, 0);     // shorter than any header field
  std::vector<u8> generated;
  ASSERT_EQ(add(good, generated, 256), 0u);
  std::vector<u8> out(4096);
  struct Case {
    const char *name;
    const std::vector<u8> *img;
    u32 img_len, out_size, hdr;
    u32 code;
    const char *msg;
  } cases[] = {
      {"sum above out_size", &good, 1024, 1279, 256, 1, "add hdr head param err\r\n"},
      {"zero sum", &good, 0, 4096, 0, 1, "add hdr head param err\r\n"},
      {"wrapping sum", &good, 0xFFFFFF00u, 0xFFFFFFFFu, 0x200, 1, "add hdr head param err\r\n"},
      {"header 68", &good, 1024, 4096, 68, 1, "hdr_len err(hdr: 68, off: 68).\r\n"},
      {"header 70", &good, 1024, 4096, 70, 1, "hdr_len err(hdr: 70, off: 68).\r\n"},
      {"header without its length word", &good, 1024, 4096, 128, 1, "hdr_len err(hdr: 128, off: 68).\r\n"},
      {"already generated", &generated, 1280, 4096, 256, 1, "hdr already gen.\r\n"},
      {"bind head position 0", &no_pos, 1024, 4096, 256, 93, " bind head position invalid!\r\n"},
      {"bind head position all ones", &all_ones, 1024, 4096, 256, 93, " bind head position invalid!\r\n"},
      {"bind head out of range", &far, 1024, 4096, 256, 93, "bind head position out of range!\r\n"},
      {"bind head word", &bad_head, 1024, 4096, 256, 1, "head table info error 0x81, 0x80\n"},
      {"region past the image", &big_region, 1024, 4096, 256, 1, "adjust bind head info para error!\r\n"},
      {"region wrapping past 2^32", &wrap_region, 1024, 4096, 256, 1, "adjust bind head info para error!\r\n"},
      {"head at the end", &head_at_end, 1024, 4096, 256, 1, "adjust bind head info para error!\r\n"},
      {"image shorter than a header", &tiny, 8, 4096, 256, 93, " bind head position invalid!\r\n"},
  };
  for (const Case &c : cases) {
    std::string log = sim::capture_stdout([&] {
      EXPECT_EQ(dc_add_hdr_head(reinterpret_cast<const u32 *>(c.img->data()), c.img_len, out.data(), c.out_size, c.hdr),
                c.code)
          << c.name;
    });
    EXPECT_THAT(log, HasSubstr(c.msg)) << c.name;
  }
  std::string log = sim::capture_stdout([&] {
    EXPECT_EQ(dc_add_hdr_head(reinterpret_cast<const u32 *>(good.data()), 1024, nullptr, 4096, 256), 1u);
    EXPECT_EQ(dc_add_hdr_head(nullptr, 1024, out.data(), 4096, 256), 1u);
  });
  EXPECT_THAT(log, HasSubstr("argv NULL\r\n"));
  EXPECT_THAT(log, HasSubstr("org_buf param err\r\n"));
}

TEST_F(HdrHead, DelRefusals) {
  std::vector<u8> img = image(1024, 128, 2), hdr;
  ASSERT_EQ(add(img, hdr, 256), 0u);
  std::vector<u8> huge_len(hdr);
  put32(huge_len, 128, 5000);
  std::vector<u8> low_pos(hdr);
  // Position 100 lies below the header length of 256; it is turned into 0 and refused by the table
  // step rather than wrapping in the subtraction.
  put32(low_pos, 68, 100);  // before the end of the header
  std::vector<u8> no_magic(hdr);
  put32(no_magic, 112, 0);
  std::vector<u8> out(2048);
  // The length word occupies bytes 128 to 131, so 131 bytes of input are one too few and the magic
  // is not even looked at. A capacity of 1023 fails only at the final copy, after the image has
  // been rebuilt.
  struct Case {
    const char *name;
    const std::vector<u8> *in;
    u32 in_len, cap;
    u32 code;
    const char *msg;
  } cases[] = {
      {"no magic", &no_magic, 1280, 2048, 4, "not find hdr head\r\n"},
      {"shorter than the length word", &hdr, 131, 2048, 4, "not find hdr head\r\n"},
      {"header longer than the input", &huge_len, 1280, 2048, 1, "ueif del hdr head outof range\r\n"},
      {"bind head inside the header", &low_pos, 1280, 2048, 93, "adjust bind file faile!\r\n"},
      {"output too small", &hdr, 1280, 1023, 1, "memcpy_s  failed 0x"},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, because the function takes the capacity through a pointer it may
    // also write to.
    u32 cap = c.cap;
    std::string log = sim::capture_stdout([&] {
      EXPECT_EQ(dc_del_hdr_head(reinterpret_cast<const u32 *>(c.in->data()), c.in_len, out.data(), &cap), c.code)
          << c.name;
    });
    EXPECT_THAT(log, HasSubstr(c.msg)) << c.name;
  }
  u32 cap = 2048;
  std::string log = sim::capture_stdout([&] {
    EXPECT_EQ(dc_del_hdr_head(nullptr, 1280, out.data(), &cap), 1u);
    EXPECT_EQ(dc_del_hdr_head(reinterpret_cast<const u32 *>(hdr.data()), 0, out.data(), &cap), 1u);
    EXPECT_EQ(dc_del_hdr_head(reinterpret_cast<const u32 *>(hdr.data()), 1280, out.data(), nullptr), 1u);
  });
  EXPECT_THAT(log, HasSubstr("del sec uefi null\r\n"));
}

TEST_F(HdrHead, HeaderLengthQuery) {
  std::vector<u8> plain = image(1024, 128, 0);
  u32 hdr = 7;
  std::string log = sim::capture_stdout([&] {
    EXPECT_EQ(dc_get_hdr_head_len(reinterpret_cast<const u32 *>(plain.data()), 1024, &hdr), 4u);
    EXPECT_EQ(dc_get_hdr_head_len(reinterpret_cast<const u32 *>(plain.data()), 255, &hdr), 1u);
    EXPECT_EQ(dc_get_hdr_head_len(nullptr, 1024, &hdr), 1u);
    EXPECT_EQ(dc_get_hdr_head_len(reinterpret_cast<const u32 *>(plain.data()), 1024, nullptr), 1u);
  });
  // The value 7 set at the start must survive: refusals leave the output length untouched.
  EXPECT_EQ(hdr, 7u);
  EXPECT_THAT(log, HasSubstr("not find hdr head\r\n"));
  EXPECT_THAT(log, HasSubstr("get hdr head len buf too small\r\n"));
  EXPECT_THAT(log, HasSubstr("get hdr head len null\r\n"));
}

TEST_F(HdrHead, L0Mark) {
  struct Case {
    u32 len;
    u32 mark;
    u32 answer;
  } cases[] = {{1264, 0x33CC33CC, 1}, {1264, 0xCC33CC33, 1}, {2000, 0x33CC33CD, 0}, {1263, 0x33CC33CC, 1}, {0, 0, 1}};
  for (const Case &c : cases) {
    // Built with at least 1264 bytes so that the mark can be stored, then cut to the case's
    // length, so that a read past a short buffer would show.
    std::vector<u8> b(c.len < 1264 ? 1264 : c.len, 0);
    put32(b, 1260, c.mark);
    std::vector<u8> exact(b.begin(), b.begin() + c.len);
    std::string log =
        sim::capture_stdout([&] { EXPECT_EQ(dc_is_uefi_with_l0(reinterpret_cast<const u32 *>(exact.data()), c.len), c.answer); });
    if (c.len < 1264) {
      EXPECT_THAT(log, HasSubstr("get l0 hdr len buf too small\r\n"));
    }
  }
}

}  // namespace
