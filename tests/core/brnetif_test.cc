#include "core/brnetif.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

std::string quad(const brsockaddr &a)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.u.in.addr[0], a.u.in.addr[1], a.u.in.addr[2],
             a.u.in.addr[3]);
    return buf;
}

std::string mac(const uint8_t *m)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

/* One line per record: description, address, netmask, broadcast, flags,
 * hardware address. */
std::string describe(const brnetif_info *r, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) {
        char flags[16];
        snprintf(flags, sizeof flags, "%d", r[i].flags);
        out += std::string(r[i].description) + " " + quad(r[i].address) + " " +
               quad(r[i].netmask) + " " + quad(r[i].broadcast) + " " + flags + " " +
               mac(r[i].hwaddr) + "\n";
    }
    return out;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

/* Shell lines that wait until each named link is operationally up (asked
 * through the ip tool: /sys shows the namespace it was mounted in): the
 * kernel marks a veth pair running some time after both ends are set up
 * (its link watcher runs deferred, later still on a loaded machine), and
 * only running links are listed. The deadline is one only a hang reaches. */
std::string waitRunning(std::initializer_list<const char *> links)
{
    std::string all;
    for (const char *l : links)
        all += std::string(all.empty() ? "" : " && ") + "ip -o link show dev " + l +
               " | grep -q 'state UP'";
    return "for i in $(seq 6000); do if " + all + "; then break; fi; sleep 0.01; done\n";
}

/* The link's hardware address as the ip tool shows it. */
std::string linkMac(const std::string &ifname)
{
    std::string cmd = "ip -o link show " + ifname, s;
    FILE *f = popen(cmd.c_str(), "r");
    char buf[512] = {0};
    if (f) {
        if (fgets(buf, sizeof buf, f))
            s = buf;
        pclose(f);
    }
    size_t at = s.find("link/ether ");
    return at == std::string::npos ? "" : s.substr(at + 11, 17);
}


} // namespace

TEST(BrNetif, DefaultRouteInterfaceComesFirst)
{
    if (!haveIp())
        GTEST_SKIP() << "the ip tool is missing";
    /* Two connected links with one address each (plus a second address on
     * the second), and a link that is down. */
    const std::string setup =
        "ip link add qa0 type veth peer name qa1\n"
        "ip addr add 10.61.0.1/24 brd + dev qa0\n"
        "ip addr add 10.62.0.1/24 dev qa1\n"
        "ip addr add 10.62.0.2/24 dev qa1\n"
        "ip link set qa0 up\nip link set qa1 up\n"
        "ip link add qd0 type veth peer name qd1\n"
        "ip addr add 10.63.0.1/24 dev qd0\n" +
        waitRunning({"qa0", "qa1"});
    std::string out = inNetns(setup, [] {
        brnetif_info recs[16];
        int idx[4];
        std::string s = "before " + std::to_string(getDefaultRouteInterface(idx, 4)) + "\n";
        s += describe(recs, getInterfaces2(recs, 16));
        /* The default route goes over whichever link was listed last. */
        std::string last = recs[2].description;
        std::string cmd = "ip route add default via " +
                          std::string(last == "qa1" ? "10.62.0.254" : "10.61.0.254") + " dev " + last;
        if (system(cmd.c_str()) != 0)
            return std::string("ERROR route");
        int n = getDefaultRouteInterface(idx, 4);
        s += "after " + std::to_string(n) + " " +
             std::to_string(n == 1 && idx[0] == (int)if_nametoindex(last.c_str())) + "\n";
        s += describe(recs, getInterfaces2(recs, 16));
        s += "mac qa0 " + linkMac("qa0") + "\nmac qa1 " + linkMac("qa1") + "\n";
        return s;
    });
    if (out.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << "network namespaces are not allowed here (" << out << ")";
    std::vector<std::string> l = split(out);
    ASSERT_EQ(l.size(), 10u) << out;
    EXPECT_EQ(l[0], "before 0");
    EXPECT_EQ(l[4], "after 1 1");
    std::vector<std::string> before(l.begin() + 1, l.begin() + 4), after(l.begin() + 5, l.begin() + 8);
    /* The down link gives nothing; every record is a connected one. */
    for (auto &r : before)
        EXPECT_EQ(r.find("10.63."), std::string::npos) << r;
    /* Records of the default-route link move to the front, in their order;
     * the others follow in theirs. */
    std::string deflink = before[2].substr(0, 3);
    std::vector<std::string> expect;
    for (auto &r : before)
        if (r.rfind(deflink, 0) == 0)
            expect.push_back(r);
    for (auto &r : before)
        if (r.rfind(deflink, 0) != 0)
            expect.push_back(r);
    EXPECT_EQ(after, expect) << out;
    EXPECT_NE(after, before) << out;

    /* Fields: netmask, broadcast, no virtual flag, the link's MAC. */
    std::string qa0mac = l[8].substr(strlen("mac qa0 "));
    for (auto &r : after)
        if (r.rfind("qa0 ", 0) == 0) {
            EXPECT_EQ(r, "qa0 10.61.0.1 255.255.255.0 10.61.0.255 0 " + qa0mac);
        }
    EXPECT_EQ(qa0mac.size(), 17u);
}

TEST(BrNetif, CapFlagsAndFallbackListing)
{
    if (!haveIp())
        GTEST_SKIP() << "the ip tool is missing";
    std::string setup =
        "ip link add ZARIVE0 type veth peer name qz1\n"
        "ip link set ZARIVE0 up\nip link set qz1 up\n"
        "ip addr add 10.70.0.1/16 dev qz1\n";
    for (int i = 1; i <= 9; i++)
        setup += "ip addr add 10.71.0." + std::to_string(i) + "/24 dev ZARIVE0\n";
    setup += waitRunning({"ZARIVE0", "qz1"});
    std::string out = inNetns(setup, [] {
        brnetif_info recs[16];
        std::string s = "capped " + std::to_string(getInterfaces2(recs, 8)) + "\n";
        int n = getInterfaces2(recs, 16);
        s += "all " + std::to_string(n) + "\n";
        int virt = 0;
        for (int i = 0; i < n; i++)
            virt += (recs[i].flags & BRNETIF_FLAG_VIRTUAL) ? 1 : 0;
        s += "virtual " + std::to_string(virt) + "\n";
        s += "zero " + std::to_string(getInterfaces2(recs, 0)) + "\n";
        int f = getInterfaces(recs, 16);
        s += "fallback " + std::to_string(f) + "\n" + describe(recs, f > 3 ? 3 : f);
        return s;
    });
    if (out.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << "network namespaces are not allowed here (" << out << ")";
    std::vector<std::string> l = split(out);
    ASSERT_GE(l.size(), 5u) << out;
    EXPECT_EQ(l[0], "capped 8");
    EXPECT_EQ(l[1], "all 10");
    EXPECT_EQ(l[2], "virtual 9");
    EXPECT_EQ(l[3], "zero 0");
    /* The simpler listing: numbered descriptions, no hardware address. */
    ASSERT_EQ(l.size(), 8u) << out;
    EXPECT_EQ(l[5].rfind("(Interface 0) ", 0), 0u) << l[5];
    EXPECT_EQ(l[6].rfind("(Interface 1) ", 0), 0u) << l[6];
    EXPECT_EQ(l[7].rfind("(Interface 2) ", 0), 0u) << l[7];
    for (int i = 5; i < 8; i++)
        EXPECT_NE(l[i].find(" 0 00:00:00:00:00:00"), std::string::npos) << l[i];
}

TEST(BrNetif, ListsThisMachine)
{
    /* Whatever the machine has: a sane count and no more than asked for. */
    brnetif_info recs[4];
    LogCapture log;
    int n = getInterfaces2(recs, 4);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 4);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(recs[i].address.family, BRSOCKADDR_IPV4);
    logInterfaces(8);
    EXPECT_TRUE(log.contains("network interfaces:"));
}
