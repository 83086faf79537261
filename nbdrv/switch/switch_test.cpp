// The switch-driver wrappers against a recording operations table: for
// every wrapper the slot it calls, the arguments it passes and its result;
// the port and data checks; registration that keeps the first table.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/board.h"

namespace {

struct CallRec {
  int slot;
  u64 port, a, b;
};
std::vector<CallRec> g_calls;

template <int Slot>
u32 op(u64 port, u64 a, u64 b) {
  g_calls.push_back({Slot, port, a, b});
  return 0x100 + Slot;
}

nb_lsw_ops table() {
  nb_lsw_ops t;
  memset(&t, 0, sizeof t);
  t.probe = op<0>;
  t.enable_bcast = op<16>;
  t.enable_mcast = op<24>;
  t.set_onoff = op<48>;
  t.set_link_cfg = op<56>;
  t.get_link_stat = op<64>;
  t.get_port_statics = op<168>;
  return t;
}

struct Case {
  const char *name;
  int slot;  // byte offset of the operation
  std::function<u32(u32 port, void *data)> call;
  bool takes_data;
};

const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"nb_lsw_port_enable_bcast", 16, [](u32 p, void *) { return nb_lsw_port_enable_bcast(p, 1, 2); }, false},
      {"nb_lsw_port_enable_mcast", 24, [](u32 p, void *) { return nb_lsw_port_enable_mcast(p, 1, 2); }, false},
      {"nb_lsw_port_set_onoff", 48, [](u32 p, void *) { return nb_lsw_port_set_onoff(p, 1, 2); }, false},
      {"nb_lsw_port_set_link_cfg", 56, [](u32 p, void *d) { return nb_lsw_port_set_link_cfg(p, 1, d); }, true},
      {"nb_lsw_port_get_link_stat", 64, [](u32 p, void *d) { return nb_lsw_port_get_link_stat(p, 1, d); }, true},
      {"nb_lsw_get_port_statics", 168, [](u32 p, void *d) { return nb_lsw_get_port_statics(p, 1, d); }, true},
  };
  return c;
}

TEST(SwitchFamily, WithoutADriverEveryWrapperAnswersZeroButStillChecks) {
  u32 data = 0;
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0u, c.call(0, &data));
    EXPECT_EQ(0u, c.call(7, &data));
    EXPECT_EQ(NB_LSW_ERR_PORT, c.call(8, &data));
    if (c.takes_data) {
      EXPECT_EQ(NB_LSW_ERR_ARG, c.call(0, nullptr));
    }
  }
  EXPECT_EQ(0u, nb_lsw_dev_probe(5));
  EXPECT_EQ(NB_LSW_ERR_ARG, nb_lsw_dev_probe(0));
  EXPECT_TRUE(g_calls.empty());
}

TEST(SwitchFamily, EveryWrapperCallsItsSlotWithItsArguments) {
  static nb_lsw_ops first = table();
  static nb_lsw_ops second = table();
  second.probe = nullptr;
  EXPECT_EQ(NB_LSW_ERR_NO_DRIVER, nb_lsw_register_driver(nullptr));
  EXPECT_EQ(0u, nb_lsw_register_driver(&first));
  EXPECT_EQ(0u, nb_lsw_register_driver(&second));  // ignored: the first stays
  EXPECT_EQ(0x100u, nb_lsw_dev_probe(0xABCDEF012345ull));
  ASSERT_EQ(1u, g_calls.size());
  EXPECT_EQ(0xABCDEF012345ull, g_calls[0].port);
  u32 data = 0;
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    EXPECT_EQ(0x100u + c.slot, c.call(3, &data));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ(c.slot, g_calls[0].slot);
    EXPECT_EQ(3u, g_calls[0].port);
    EXPECT_EQ(1u, g_calls[0].a);
    EXPECT_EQ(c.takes_data ? reinterpret_cast<uintptr_t>(&data) : 2u, g_calls[0].b);
    g_calls.clear();
    EXPECT_EQ(NB_LSW_ERR_PORT, c.call(8, &data));
    EXPECT_TRUE(g_calls.empty());
  }
  // A slot the driver left empty answers 0.
  first.set_onoff = nullptr;
  EXPECT_EQ(0u, nb_lsw_port_set_onoff(1, 1, 1));
}

}  // namespace
