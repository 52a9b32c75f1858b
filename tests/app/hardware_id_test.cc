// The hardware identifier from a list of interfaces.
#include <gtest/gtest.h>

#include <ostream>

#include "app/hardware_id.h"

namespace vantrelo {
namespace {

using platform::NetInterface;

// `id` is the expected text; an empty one means that no address was found, which is a success and
// not an error.
struct IdCase {
  const char* name;
  std::vector<NetInterface> interfaces;
  const char* id;
};

// Names the case in test listings.
void PrintTo(const IdCase& tested, std::ostream* out) { *out << tested.name; }

class HardwareIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(HardwareIdTest, TakesTheFirstInterfaceWithAnAddress) {
  auto list = GetParam().interfaces;
  // hardwareId takes the function that lists the interfaces, so the test feeds it a fixed list and
  // does not depend on the machine it runs on.
  auto id = hardwareId([&] { return Result<std::vector<NetInterface>>(list); });
  ASSERT_TRUE(id.ok()) << id.error().text;
  EXPECT_EQ(*id, GetParam().id);
}

// An interface without address bytes is skipped, and among the rest the list order decides, not
// the name: wlan0 wins over eth0 when it comes first. Each byte becomes two lower-case digits, so
// eight bytes give eight groups.
INSTANTIATE_TEST_SUITE_P(
    Machines, HardwareIdTest,
    ::testing::Values(IdCase{"SecondHasTheAddress",
                             {{"lo", {}}, {"eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}},
                             "00:1a:2b:3c:4d:5e"},
                      IdCase{"FirstInListOrderWins",
                             {{"wlan0", {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54}},
                              {"eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}},
                             "fe:dc:ba:98:76:54"},
                      IdCase{"OtherLengthsWrittenAlike",
                             {{"fw0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xe0}}},
                             "00:11:22:33:44:55:66:e0"},
                      IdCase{"NoAddressAnywhere", {{"lo", {}}, {"tun0", {}}}, ""},
                      IdCase{"NoInterfaces", {}, ""}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The lister's own text is kept behind a "hardwareid: " prefix.
TEST(HardwareId, ListingFailureIsNamed) {
  auto id = hardwareId([] { return Result<std::vector<NetInterface>>(Error{"socket: EPERM"}); });
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text, "hardwareid: socket: EPERM");
}

}  // namespace
}  // namespace vantrelo
