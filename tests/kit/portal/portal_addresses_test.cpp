/*
 * Checks both ends of address publishing: which local IPv4 addresses go into the TXT record, and
 * how a browse result is turned back into endpoints to try. The tests that read real interfaces
 * first move into their own network namespace and fill it with the ip command, so the host's
 * interfaces cannot leak in; where that is not permitted they are skipped. The other two work on
 * values alone and need no namespace.
 */
#include "portal/portal_addresses.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>

using namespace velta::portal;

namespace {

// Moves this test process into a network namespace of its own (only loopback, down) so
// interfaces can be made up freely. Each test case runs in its own process.
bool enterFreshNetworkNamespace(std::string& why) {
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("network namespaces are not permitted here: ") + std::strerror(errno);
        return false;
    }
    // Bringing loopback up also serves as the probe for the ip command: a fresh namespace has
    // `lo`, so a failure is taken to mean that the tool is missing.
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0) {
        why = "the ip command (iproute2) is missing";
        return false;
    }
    return true;
}

// A veth pair stands in for hardware interfaces (the dummy driver is not always there).
void sh(const std::string& command) {
    // ASSERT_EQ returns from this helper only. A failed command marks the test as failed, but the
    // test body carries on with its next line.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

PortalBrowseResult browse(std::optional<std::map<std::string, std::string>> txt) {
    // The service fields must equal those of `service` in the endpoints test, where the browsed
    // service is expected back as the last endpoint.
    return {std::move(txt), {"Mac de Ana", "_velta-portal._tcp", "local."}};
}

PortalEndpoint host(const char* text, std::uint16_t port) {
    return {PortalEndpoint::HostPort{text, port}};
}

} // namespace

TEST(PortalAddresses, LocalIPv4KeepsUpNonLoopbackIPv4WithoutLinkLocalOrRepeats) {
    std::string why;
    if (!enterFreshNetworkNamespace(why)) GTEST_SKIP() << why;
    sh("ip link add wlan0 type veth peer name wlan0peer");
    sh("ip addr add 192.168.1.20/24 dev wlan0");
    sh("ip addr add 169.254.7.9/16 dev wlan0");
    sh("ip -6 addr add 2001:db8::20/64 dev wlan0 nodad");
    sh("ip link set wlan0 up"); // its peer stays down, so wlan0 is up but not running
    sh("ip addr add 10.9.9.9/24 dev wlan0peer"); // interface down: left out
    sh("ip link add eth0 type veth peer name eth0peer");
    sh("ip addr add 10.0.0.5/24 dev eth0");
    sh("ip addr add 192.168.1.20/32 dev eth0"); // the same address again
    sh("ip link set eth0 up");
    sh("ip link set eth0peer up");

    const std::vector<std::string> expected = {"192.168.1.20", "10.0.0.5"};
    EXPECT_EQ(PortalAddresses::localIPv4(), expected);
    const PortalAddresses::TxtRecord txt = {{"ip", "192.168.1.20,10.0.0.5"}, {"port", "54321"}};
    EXPECT_EQ(PortalAddresses::txtRecord(54321), txt);
}

TEST(PortalAddresses, NoUsableAddressStillPublishesAnEmptyIp) {
    std::string why;
    if (!enterFreshNetworkNamespace(why)) GTEST_SKIP() << why;
    // Only loopback is up here. The record must keep its `ip` key with an empty value instead of
    // leaving the key out.
    EXPECT_TRUE(PortalAddresses::localIPv4().empty());
    const PortalAddresses::TxtRecord txt = {{"ip", ""}, {"port", "7"}};
    EXPECT_EQ(PortalAddresses::txtRecord(7), txt);
}

TEST(PortalAddresses, IpEntryKeepsTheAddressesThatFitInOneTxtEntry) {
    std::string why;
    if (!enterFreshNetworkNamespace(why)) GTEST_SKIP() << why;
    sh("ip link add br0 type veth peer name br0peer");
    std::vector<std::string> all;
    for (int i = 100; i < 130; ++i) {
        all.push_back("192.168.100." + std::to_string(i));
        sh("ip addr add " + all.back() + "/32 dev br0");
    }
    sh("ip link set br0 up");
    // All thirty must be found first, or the cut below could not be put down to the size limit. A
    // sixteenth address would need 239 + 16 = 255 bytes, over the 252.
    ASSERT_EQ(PortalAddresses::localIPv4(), all);

    const auto txt = PortalAddresses::txtRecord(49152);
    const std::string& ip = txt.at(0).second;
    EXPECT_LE(std::string("ip=").size() + ip.size(), 255u);
    // 15 addresses of 15 characters plus commas fill 239 of the 252 bytes left after "ip=".
    std::string expected;
    for (int i = 0; i < 15; ++i) expected += (i ? "," : "") + all[static_cast<std::size_t>(i)];
    EXPECT_EQ(ip, expected);
}

TEST(PortalAddresses, TxtRecordSkipsAnAddressThatNoLongerFitsButKeepsLaterShortOnes) {
    std::vector<std::string> addresses(15, "192.168.100.100"); // 239 bytes once joined
    addresses.push_back("172.16.254.100");                       // 239 + 15 = 254, over 252
    addresses.push_back("1.2.3.4");                              // 239 + 8 = 247: fits
    const auto txt = PortalAddresses::txtRecord(80, addresses);
    const std::string& ip = txt.at(0).second;
    EXPECT_TRUE(ip.ends_with(",192.168.100.100,1.2.3.4")) << ip;
    EXPECT_EQ(ip.find("172.16.254.100"), std::string::npos);
    EXPECT_LE(3 + ip.size(), 255u);
}

TEST(PortalAddresses, EndpointsPutDirectAddressesBeforeTheService) {
    const PortalEndpoint service{PortalEndpoint::Service{"Mac de Ana", "_velta-portal._tcp", "local."}};
    using Txt = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::optional<Txt> txt;
        std::vector<PortalEndpoint> expected;
    };
    // In these cases a port counts when it is all digits, with or without a leading plus, and at
    // most 65535; it is then put on each address. With any other port the addresses are dropped
    // and only the service is left to try.
    const Case cases[] = {
        {"two addresses, empty piece dropped", Txt{{"ip", "10.0.0.5,,192.168.1.20"}, {"port", "+49152"}},
         {host("10.0.0.5", 49152), host("192.168.1.20", 49152), service}},
        {"pieces are not trimmed", Txt{{"ip", " 10.0.0.5,"}, {"port", "80"}}, {host(" 10.0.0.5", 80), service}},
        {"port 0 parses", Txt{{"ip", "1.1.1.1"}, {"port", "0"}}, {host("1.1.1.1", 0), service}},
        {"port 65535 parses", Txt{{"ip", "1.1.1.1"}, {"port", "65535"}}, {host("1.1.1.1", 65535), service}},
        {"leading zeros parse", Txt{{"ip", "1.1.1.1"}, {"port", "0080"}}, {host("1.1.1.1", 80), service}},
        {"port too large", Txt{{"ip", "10.0.0.5"}, {"port", "70000"}}, {service}},
        {"negative port", Txt{{"ip", "10.0.0.5"}, {"port", "-1"}}, {service}},
        {"empty port", Txt{{"ip", "10.0.0.5"}, {"port", ""}}, {service}},
        {"port with a space", Txt{{"ip", "10.0.0.5"}, {"port", "49 152"}}, {service}},
        {"only a plus", Txt{{"ip", "10.0.0.5"}, {"port", "+"}}, {service}},
        {"huge port", Txt{{"ip", "10.0.0.5"}, {"port", "99999999999999999999"}}, {service}},
        {"no ip key", Txt{{"port", "80"}}, {service}},
        {"empty ip", Txt{{"ip", ""}, {"port", "80"}}, {service}},
        {"no TXT record", std::nullopt, {service}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PortalAddresses::endpoints(browse(c.txt)), c.expected);
    }
}
