// GPIO lines and pin functions against the simulated GPIO driver: the
// request numbers and argument layouts of every call, what is read back,
// failure at each request, NULL pointers, a node that cannot be opened, and
// the one descriptor opened by concurrent first calls.
#include <bsp/gpio.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/capture.h"
#include "sim/drivers/tovi_gpio.h"

namespace {

using sim::capture_stdout;
using sim::ToviGpio;

// Each test gets its own board and driver, but gpio.cpp keeps its descriptor in a process-wide
// variable that nothing there resets. A test that counts opens or expects a missing node therefore
// needs a process in which no earlier call has opened it.
class Gpio : public ::testing::Test {
 protected:
  void SetUp() override { gpio = sim::install_tovi_gpio(board); }
  // Members are destroyed in reverse order, so the driver pointer is released before the board
  // goes.
  sim::Board board;
  std::shared_ptr<ToviGpio> gpio;
};

TEST_F(Gpio, EveryCallSendsItsRequestAndArgumentLayout) {
  u32 out = 0;
  struct Case {
    const char *what;
    std::function<u32()> call;
    // For the packed requests value is the whole argument and word2 stays 0; for the pin function
    // record value is the pin and word2 the function.
    u32 req, value, word2;
  };
  // Out-of-range inputs show the masking: pin 0x10077 keeps 0x0077, direction 3 becomes 1, mode 7
  // becomes 3 and data 6 becomes 2. Without the masks, bit 16 of the pin would land on the
  // direction bit.
  const Case cases[] = {
      {"set direction v2", [] { return dc_gpio_set_direction_v2(0x10077, 1, 2); }, ToviGpio::kSetDir,
       0x0077u | 1u << 16 | 2u << 17, 0},
      {"set direction (mode 1)", [] { return dc_gpio_set_direction(45, 1); }, ToviGpio::kSetDir,
       45u | 1u << 16 | 1u << 17, 0},
      {"direction and mode are masked", [] { return dc_gpio_set_direction_v2(46, 3, 7); }, ToviGpio::kSetDir,
       46u | 1u << 16 | 3u << 17, 0},
      {"get direction", [&] { return dc_gpio_get_direction(45, &out); }, ToviGpio::kGetDir, 45, 0},
      {"set data", [] { return dc_gpio_set_data(45, 1); }, ToviGpio::kSetData, 45u | 1u << 17, 0},
      {"set data masks the value", [] { return dc_gpio_set_data(0x1002D, 6); }, ToviGpio::kSetData,
       0x2Du | 2u << 17, 0},
      {"get data", [&] { return dc_gpio_get_data(45, &out); }, ToviGpio::kGetData, 45, 0},
      {"set pin function", [] { return dc_iocfg_set_data(118, 3); }, ToviGpio::kSetFunc, 118, 3},
      {"get pin function", [&] { return dc_iocfg_get_data(118, &out); }, ToviGpio::kGetFunc, 118, 0},
      {"switch to GPIO", [] { return dc_iocfg_enable_gpio_func(118); }, ToviGpio::kGpioFunc, 118, 0},
  };
  for (const auto &c : cases) {
    gpio->clear_requests();
    EXPECT_EQ(c.call(), 0u) << c.what;
    auto reqs = gpio->requests();
    // An ASSERT, because reqs[0] below must exist.
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0].req, c.req) << c.what;
    EXPECT_EQ(reqs[0].value, c.value) << c.what;
    EXPECT_EQ(reqs[0].word2, c.word2) << c.what;
  }
}

TEST_F(Gpio, ReadsBackDirectionDataAndFunction) {
  // Starts at a value no getter below should give, so one that stored nothing would show.
  u32 v = 9;
  ASSERT_EQ(dc_gpio_set_direction(45, DC_GPIO_DIR_OUT), 0u);
  ASSERT_EQ(dc_gpio_set_data(45, 3), 0u);
  EXPECT_EQ(gpio->line(45).mode, 1u);
  EXPECT_EQ(dc_gpio_get_direction(45, &v), 0u);
  // Direction is bit 0 of the state word and data is bits 1 and 2, so one state yields 1 here and
  // 3 below.
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(dc_gpio_get_data(45, &v), 0u);
  EXPECT_EQ(v, 3u);
  // An input reads what is driven onto it.
  ASSERT_EQ(dc_gpio_set_direction(118, DC_GPIO_DIR_IN), 0u);
  gpio->drive(118, 1);
  EXPECT_EQ(dc_gpio_get_direction(118, &v), 0u);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(dc_gpio_get_data(118, &v), 0u);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(dc_iocfg_set_data(118, 5), 0u);
  EXPECT_EQ(dc_iocfg_get_data(118, &v), 0u);
  EXPECT_EQ(v, 5u);
  // Sets the function the switch request will select, so the read below must change from 5 to 2.
  gpio->gpio_function(2);
  EXPECT_EQ(dc_iocfg_enable_gpio_func(118), 0u);
  EXPECT_EQ(dc_iocfg_get_data(118, &v), 0u);
  EXPECT_EQ(v, 2u);
}

TEST_F(Gpio, FailureAtEachRequestGivesItsCodeAndMessage) {
  u32 out = 7;
  struct Case {
    std::function<u32()> call;
    u32 req, code;
    const char *msg;
  };
  // The codes do not follow the call names: get direction expects DC_GPIO_ERR_SET and set pin
  // function expects DC_GPIO_ERR_GET.
  const Case cases[] = {
      {[] { return dc_gpio_set_direction_v2(12, 1, 0); }, ToviGpio::kSetDir, DC_GPIO_ERR_SET,
       "dc_ioctl3(12,1) error(-1)\n"},
      {[&] { return dc_gpio_get_direction(12, &out); }, ToviGpio::kGetDir, DC_GPIO_ERR_SET, "dc_ioctl3 error\n"},
      {[] { return dc_gpio_set_data(12, 1); }, ToviGpio::kSetData, DC_GPIO_ERR_SET, "dc_ioctl3(12,1) error(-1)\n"},
      {[&] { return dc_gpio_get_data(12, &out); }, ToviGpio::kGetData, DC_GPIO_ERR_GET, "dc_ioctl3(12) error(-1)\n"},
      {[] { return dc_iocfg_set_data(12, 4); }, ToviGpio::kSetFunc, DC_GPIO_ERR_GET, "dc_ioctl3(12,4) error(-1)\n"},
      {[&] { return dc_iocfg_get_data(12, &out); }, ToviGpio::kGetFunc, DC_GPIO_ERR_GET, "dc_ioctl3(12) error(-1)\n"},
  };
  for (const auto &c : cases) {
    gpio->fail_next(c.req);
    u32 rc = 0;
    std::string log = capture_stdout([&] { rc = c.call(); });
    EXPECT_EQ(rc, c.code) << c.msg;
    EXPECT_NE(log.find(c.msg), std::string::npos) << log;
    // The getters write through the pointer only after the request has succeeded, so the initial 7
    // survives.
    EXPECT_EQ(out, 7u) << "nothing is stored on failure";
  }
  // The switch to the GPIO function gives the request's own result.
  gpio->fail_next(ToviGpio::kGpioFunc, 1, 5);
  EXPECT_EQ(dc_iocfg_enable_gpio_func(3), 5u);
  gpio->fail_next(ToviGpio::kGpioFunc);
  // The int result is cast straight to u32, so -1 comes back as 0xFFFFFFFF.
  EXPECT_EQ(dc_iocfg_enable_gpio_func(3), 0xFFFFFFFFu);
  // A pin the driver does not have is refused by it.
  EXPECT_EQ(dc_gpio_set_data(300, 1), DC_GPIO_ERR_SET);
}

TEST_F(Gpio, NullPointersAreRefusedBeforeAnyRequest) {
  std::string log = capture_stdout([] {
    EXPECT_EQ(dc_gpio_get_direction(1, nullptr), DC_GPIO_ERR_NULL);
    EXPECT_EQ(dc_gpio_get_data(1, nullptr), DC_GPIO_ERR_NULL);
    EXPECT_EQ(dc_iocfg_get_data(1, nullptr), DC_GPIO_ERR_NULL);
  });
  EXPECT_NE(log.find("para null\n"), std::string::npos) << log;
  // The pointer check comes before the node is looked up, so no request is sent.
  EXPECT_TRUE(gpio->requests().empty());
}

// Uses no fixture, since SetUp would install the driver. A failed open leaves the stored
// descriptor negative, so each call tries again and the first one after the install succeeds.
TEST(GpioNode, MissingNodeFailsEveryCallUntilItAppears) {
  sim::Board board;
  u32 v;
  const std::function<u32()> calls[] = {
      [] { return dc_gpio_init(); },
      [] { return dc_gpio_set_direction_v2(1, 1, 1); },
      [] { return dc_gpio_set_direction(1, 1); },
      [&] { return dc_gpio_get_direction(1, &v); },
      [] { return dc_gpio_set_data(1, 1); },
      [&] { return dc_gpio_get_data(1, &v); },
      [] { return dc_iocfg_set_data(1, 1); },
      [&] { return dc_iocfg_get_data(1, &v); },
      [] { return dc_iocfg_enable_gpio_func(1); },
  };
  for (const auto &c : calls) {
    u32 rc = 0;
    std::string log = capture_stdout([&] { rc = c(); });
    EXPECT_EQ(rc, DC_GPIO_ERR_OPEN);
    EXPECT_NE(log.find("dc_open2(/dev/tovi_gpio0) error\n"), std::string::npos) << log;
  }
  auto gpio = sim::install_tovi_gpio(board);
  EXPECT_EQ(dc_gpio_set_data(1, 1), 0u);
  // The failed attempts came before this driver was installed, so it sees one open.
  EXPECT_EQ(gpio->calls(sim::Op::Open), 1u);
}

// Threads that pass the first descriptor check together queue on the mutex and check again inside
// it, so only the first one opens the node.
TEST_F(Gpio, ConcurrentFirstCallsOpenTheNodeOnce) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([i] {
      for (int k = 0; k < 20; k++) EXPECT_EQ(dc_gpio_set_data(static_cast<u32>(i), k & 1), 0u);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(gpio->calls(sim::Op::Open), 1u);
  // 8 threads of 20 calls make 160; opening the node adds no request.
  EXPECT_EQ(gpio->requests().size(), 160u);
}

}  // namespace
