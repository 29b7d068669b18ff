// The configuration of nodes sharing a store and of MQTT: accepted forms and
// errors naming the line and the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/Config.h"
#include "service/Lease.h"

namespace ostrel::service {
namespace {

std::string errorOf(const std::string& text, ServiceConfig* out = nullptr) {
    const auto path = std::filesystem::temp_directory_path() / ("ostreld-nodes-" + std::to_string(getpid()) + ".toml");
    std::ofstream(path) << text;
    try {
        ServiceConfig c = loadConfig(path.string());
        if (out) *out = c;
        std::filesystem::remove(path);
        return {};
    } catch (const ConfigError& e) {
        std::filesystem::remove(path);
        return e.what();
    }
}

TEST(ConfigNodes, PostgresqlNodeLeaseAndMqtt) {
    ServiceConfig c;
    ASSERT_EQ(errorOf("[service]\nstore = \"postgresql://ostrel@db/site\"\nnode = \"a\"\nlease = \"2s\"\n"
                      "[mqtt]\nbroker = \"mqtts://[::1]:8884\"\nusername = \"u\"\n",
                      &c),
              "");
    EXPECT_EQ(c.node, "a");
    EXPECT_EQ(c.lease, Millis(2000));
    EXPECT_TRUE(c.mqtt.enabled && c.mqtt.tls);
    EXPECT_EQ(c.mqtt.host, "::1");
    EXPECT_EQ(c.mqtt.port, 8884);
    ASSERT_EQ(errorOf("[mqtt]\nbroker = \"mqtt://broker.example\"\n", &c), "");
    EXPECT_EQ(c.mqtt.port, 1883);

    EXPECT_NE(errorOf("[service]\nlease = \"100ms\"\n").find(":2: service.lease: must be 600ms or more"), std::string::npos);
    EXPECT_NE(errorOf("[service]\nstore = \"mysql://x\"\n").find(":2: service.store:"), std::string::npos);
    for (const char* bad : {"tcp://h", "mqtt://", "mqtt://h:99999", "mqtt://h:x", "mqtt://h/path"})
        EXPECT_NE(errorOf("[mqtt]\n\nbroker = \"" + std::string(bad) + "\"\n").find(":3: mqtt.broker:"),
                  std::string::npos)
            << bad;
    // A user in the address would have been taken for the host name.
    for (const char* withUser : {"mqtt://site@broker.example", "mqtt://site:secret@broker.example:1883"}) {
        const std::string e = errorOf("[mqtt]\nbroker = \"" + std::string(withUser) + "\"\n");
        EXPECT_NE(e.find("mqtt.broker: must not carry a user or password"), std::string::npos) << e;
        EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    }
    for (const char* bad : {"site/#", "site/+/x", "$SYS/x", "/site", "site/", "a//b", "a\tb"})
        EXPECT_NE(errorOf("[mqtt]\nbroker = \"mqtt://h\"\ntopic_prefix = \"" + std::string(bad) + "\"\n")
                      .find(":3: mqtt.topic_prefix:"),
                  std::string::npos)
            << bad;
    ASSERT_EQ(errorOf("[mqtt]\nbroker = \"mqtt://h\"\ntopic_prefix = \"acme/north-gate\"\n", &c), "");
    EXPECT_EQ(c.mqtt.topicPrefix, "acme/north-gate");
    EXPECT_NE(errorOf("[mqtt]\nbroker = \"mqtt://h\"\ncert_file = \"c.pem\"\n").find("go together"), std::string::npos);
    EXPECT_NE(errorOf("[mqtt]\nport = 1\n").find("mqtt.broker: missing"), std::string::npos);
}

TEST(ConfigNodes, DevicesNamedTheSameWayOnEveryNode) {
    EXPECT_EQ(LeaseKeeper::deviceKey("socket://Server.example:4001"), LeaseKeeper::deviceKey("rfc2217://server.example:4001"));
    EXPECT_EQ(LeaseKeeper::deviceKey("socket://server:4001,echo"), "device:server:4001");
    EXPECT_NE(LeaseKeeper::deviceKey("socket://server:4001"), LeaseKeeper::deviceKey("socket://server:4002"));
    // A local device: this machine's, by its real path.
    EXPECT_EQ(LeaseKeeper::deviceKey("/dev/../dev/null"), LeaseKeeper::deviceKey("/dev/null"));
}

}  // namespace
}  // namespace ostrel::service
