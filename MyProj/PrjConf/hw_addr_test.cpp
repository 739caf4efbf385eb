/*
 * Checks which hardware address is chosen, how it is written as text and how a listing error comes
 * through. The fixture puts a fixed list in place of the system's and removes it after each test,
 * as the lister is process-wide. One test without the fixture reads the real interfaces.
 */
#include "MyProj/PrjConf/hw_addr.h"

#include <gtest/gtest.h>

namespace prjconf {
namespace {

NetInterface If(int index, const std::string& name, std::string hw) {
  return NetInterface{index, name, std::move(hw)};
}

class FakeInterfaces : public ::testing::Test {
 protected:
  void TearDown() override { SetNetInterfaceListerForTest(nullptr); }
  void Use(std::vector<NetInterface> items, rt::Error err = {}) {
    SetNetInterfaceListerForTest([items, err] { return NetInterfaceList{items, err}; });
  }
};

TEST_F(FakeInterfaces, ChoosesLowestQualifyingIndex) {
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  const std::string eth0("\x00\x1a\x2b\x3c\x4d\x5e", 6);
  const std::string eth1("\x02\x00\x00\x00\x00\x01", 6);
  const std::vector<NetInterface> items = {
      If(1, "lo", std::string(6, '\0')),                       // loopback: all zero
      If(2, "tun0", std::string("\x00\x00\x00\x11\x22\x33", 6)),  // first three bytes zero
      If(3, "short", std::string("\x11\x22\x33\x44\x55", 5)),      // too short
      If(7, "eth1", eth1),
      If(4, "eth0", eth0),
      If(9, "ib0", std::string(20, '\x7f')),
  };
  // Indices 7, 4 and 9 qualify; 4 wins although 7 comes first in the list.
  EXPECT_EQ(ChooseFirstMac(items), eth0);
  Use(items);
  EXPECT_EQ(GetFirstMacEx().mac, eth0);
  EXPECT_EQ(GetFirstMacAsStringEx(), "00:1a:2b:3c:4d:5e");

  // Having no qualifying address gives an empty text but no error.
  Use({If(1, "lo", std::string(6, '\0'))});
  EXPECT_EQ(GetFirstMacAsStringEx(), "");
  EXPECT_FALSE(GetFirstMacEx().err);

  Use({}, rt::Error::New("no netlink"));
  EXPECT_EQ(GetFirstMacEx().err.Message(), "no netlink");
  EXPECT_EQ(GetFirstMacAsStringEx(), "");
}

// The system's list always answers, and loopback never qualifies.
TEST(NetInterfacesTest, SystemListIsReadable) {
  NetInterfaceList list = ListNetInterfaces();
  EXPECT_FALSE(list.err);
  for (const NetInterface& it : list.items) {
    if (it.name == "lo") {
      EXPECT_TRUE(ChooseFirstMac({it}).empty());
    }
  }
}

}  // namespace
}  // namespace prjconf
