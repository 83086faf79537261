// TLV records: writing, finding, replacing and walking, and what the
// readers do with records that do not fit in the bytes left.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "bsp/aging.h"

namespace {

// Joins the records with no padding, so a record's offset in the result is the sum of 4 plus the
// value length of those before it.
std::vector<u8> list(std::initializer_list<std::vector<u8>> recs) {
  std::vector<u8> out;
  for (auto &r : recs)
    for (u8 c : r) out.push_back(c);
  return out;
}
// Builds the header by hand, length then type and low byte first, so the expected bytes do not
// come from the writer under test.
std::vector<u8> rec(u16 type, std::vector<u8> v) {
  std::vector<u8> r(4 + v.size());
  r[0] = u8(v.size());
  r[1] = u8(v.size() >> 8);
  r[2] = u8(type);
  r[3] = u8(type >> 8);
  for (size_t i = 0; i < v.size(); i++) r[4 + i] = v[i];
  return r;
}

TEST(Tlv, AppendNeedsRoomForTheWholeRecord) {
  EXPECT_EQ(tlv_totol_len_get(6), 10u);
  u8 buf[16];
  const u8 v[6] = {1, 2, 3, 4, 5, 6};
  // Exactly the 4 header bytes plus the 6 value bytes, so the append fits and leaves 0.
  i32 remain = 10;
  u8 *next = tlv_append_v_to_tlv(buf, &remain, 0x0102, v, 6);
  EXPECT_EQ(next, buf + 10);
  EXPECT_EQ(remain, 0);
  EXPECT_EQ(memcmp(buf, "\x06\x00\x02\x01\x01\x02\x03\x04\x05\x06", 10), 0);
  // One byte short: the append is refused and the count of bytes left stays at 9.
  remain = 9;
  EXPECT_EQ(tlv_append_v_to_tlv(buf, &remain, 1, v, 6), nullptr);
  EXPECT_EQ(remain, 9);
  // An empty value still needs its 4-byte header, so 0 bytes left is too few, and so is a negative
  // count.
  remain = 0;
  EXPECT_EQ(tlv_append_v_to_tlv(buf, &remain, 1, v, 0), nullptr);
  remain = -4;
  EXPECT_EQ(tlv_append_v_to_tlv(buf, &remain, 1, v, 0), nullptr);
  EXPECT_EQ(tlv_append_v_to_tlv(nullptr, &remain, 1, v, 0), nullptr);
}

TEST(Tlv, FindAndLength) {
  // Type 7 occurs twice. The first record takes 5 bytes, so the search must stop at offset 5 with
  // length 3, not at the later record of length 1.
  auto b = list({rec(1, {9}), rec(7, {1, 2, 3}), rec(7, {4})});
  u8 *r = nullptr;
  EXPECT_EQ(tlv_get_v_from_tlv(b.data(), i32(b.size()), 7, &r), 0u);
  // The result points at the record's header, not at its value.
  EXPECT_EQ(r, b.data() + 5);
  u16 len = 0;
  EXPECT_EQ(tlv_get_v_len_from_tlv(b.data(), i32(b.size()), 7, &len), 0u);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(tlv_get_v_from_tlv(b.data(), i32(b.size()), 8, &r), AGING_ERR_NOT_FOUND);
  EXPECT_EQ(tlv_get_v_from_tlv(nullptr, 4, 8, &r), AGING_ERR_PARAM);
  // A record cut short by the total is not found.
  EXPECT_EQ(tlv_get_v_from_tlv(b.data(), 7, 7, &r), AGING_ERR_NOT_FOUND);
  // Three bytes cannot hold a header, so even the first record is not found.
  EXPECT_EQ(tlv_get_v_from_tlv(b.data(), 3, 1, &r), AGING_ERR_NOT_FOUND);
  EXPECT_EQ(tlv_get_v_from_tlv(b.data(), -1, 1, &r), AGING_ERR_NOT_FOUND);
}

TEST(Tlv, PutReplacesTheValueAndKeepsTheHeader) {
  auto b = list({rec(1, {9}), rec(7, {1, 2, 3}), rec(2, {5})});
  const u8 src[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xA, 0xB, 0xC};  // a header-like start must not matter
  EXPECT_EQ(tlv_put_v_to_tlv(b.data(), i32(b.size()), 7, src), 0u);
  // The record's own length decides how much is copied: 3 of the 7 source bytes, with both
  // neighbours unchanged.
  EXPECT_EQ(b, list({rec(1, {9}), rec(7, {0xFF, 0xFF, 0xFF}), rec(2, {5})}));
  EXPECT_EQ(tlv_put_v_to_tlv(b.data(), i32(b.size()), 9, src), AGING_ERR_NOT_FOUND);
  EXPECT_EQ(tlv_put_v_to_tlv(b.data(), i32(b.size()), 7, nullptr), AGING_ERR_PARAM);
}

TEST(Tlv, WalkingStopsAtRecordsThatDoNotFit) {
  auto b = list({rec(1, {9}), rec(7, {1, 2, 3})});
  // The first record takes 5 bytes. With 6 left, one byte remains behind it, which is enough for a
  // next position; with 5 nothing remains, and 3 is less than a header.
  struct Case {
    i32 remain;
    bool next;  // tlv_get_next_v_from_tlv returns a position
    bool netx;  // tlv_get_netx_tlv returns the next record
  } cases[] = {{14, true, true}, {6, true, true}, {5, true, false}, {3, false, false}, {0, false, false},
               {-5, false, false}};
  for (const Case &c : cases) {
    i32 remain = c.remain;
    u8 *out = nullptr;
    EXPECT_EQ(tlv_get_next_v_from_tlv(b.data(), &remain, &out) != nullptr, c.next) << c.remain;
    if (c.next) {
      EXPECT_EQ(out, b.data());
      EXPECT_EQ(remain, c.remain - 5);
    }
    remain = c.remain;
    EXPECT_EQ(tlv_get_netx_tlv(b.data(), &remain) != nullptr, c.netx) << c.remain;
  }
  // The last record: no next one even with exactly its bytes left.
  i32 remain = 7;
  EXPECT_EQ(tlv_get_netx_tlv(b.data() + 5, &remain), nullptr);
}

TEST(Tlv, HandleGrowsAndIsFreed) {
  aging_tlv_handle *h = aging_tlv_handle_new();
  ASSERT_NE(h, nullptr);
  const u8 v[3] = {1, 2, 3};
  EXPECT_EQ(aging_tlv_append(h, 5, v, 3), 0u);
  EXPECT_EQ(aging_tlv_append(h, 6, v, 1), 0u);
  EXPECT_EQ(aging_tlv_append(h, 6, nullptr, 1), AGING_ERR_PARAM);
  // 7 bytes for the first record and 5 for the second; the refused append added nothing.
  EXPECT_EQ(h->total, 12u);
  EXPECT_EQ(std::vector<u8>(h->buf, h->buf + h->total), list({rec(5, {1, 2, 3}), rec(6, {1})}));
  // Delete takes the address of the pointer and sets it to null, so a second delete is reported as
  // a bad parameter.
  EXPECT_EQ(aging_tlv_handle_delete(&h), 0u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(aging_tlv_handle_delete(&h), AGING_ERR_PARAM);
}

}  // namespace
