// The five documents exactly as the program assembles them from its build settings.
#include <gtest/gtest.h>

#include "configs/config_pieces.h"
#include "engine/config/check_options.h"
#include "engine/engine.h"

namespace vantun {
namespace {

TEST(AssembledDocuments, EachReadsAndChecksWithItsProxyFirst) {
  for (size_t index = 0; index < vantrelo::configs::kVariantCount; ++index) {
    SCOPED_TRACE("variant " + std::to_string(index));
    // An empty session id, as the formatting pass may get; the text is the assembly either way.
    auto options = readOptions(vantrelo::configs::buildDocument(index, ""));
    ASSERT_TRUE(options.ok()) << options.error().text;
    EXPECT_EQ(checkOptions(options.value()), std::nullopt);

    ASSERT_EQ(options->outbounds.size(), 4u);
    EXPECT_EQ(options->outbounds[0].type, index == 3 ? "vmess" : "vless");
    EXPECT_EQ(options->outbounds[0].tag, "proxy");
    EXPECT_EQ(options->outbounds[1].tag, "direct");
    EXPECT_EQ(options->outbounds[2].tag, "block");
    EXPECT_EQ(options->outbounds[3].tag, "dns-out");
    ASSERT_FALSE(options->dns.rules.empty());
    EXPECT_EQ(options->dns.rules[0].domain, std::vector<std::string>{"SERVER_ADDR_PLACEHOLDER"});
    ASSERT_FALSE(options->inbounds.empty());
    EXPECT_EQ(options->inbounds[0].interface_name, "Vantrelo");
    EXPECT_EQ(options->inbounds[0].address, std::vector<std::string>{"172.18.0.1/30"});
    EXPECT_EQ(options->inbounds[0].mtu, 9000u);
    EXPECT_EQ(options->route.rules.size(), 8u);
    EXPECT_EQ(options->route.final_outbound, "direct");

    // What the connection procedure does before creating the engine.
    options->dns.rules[0].domain[0] = options->outbounds[0].server;
    EXPECT_EQ(checkOptions(options.value()), std::nullopt);
  }
}

}  // namespace
}  // namespace vantun
