/* Network interface listing. */
#include "core/brnetif.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/brlog.h"
#include "core/voobj.h"

#define TAG "BRNETIF"
// Room for default-route interface indexes when getInterfaces2 asks for them; only the first index
// found decides which interface goes to the front.
#define MAX_DEFAULT_ROUTES 16
// SIOCGIFCONF is given room for this many ifreq entries, so the fallback listing reports at most
// this many interfaces.
#define IFCONF_MAX 30
// Longest /proc/net/route line that one fgets reads in one piece.
#define ROUTE_LINE_MAX 512

// The result is marked IPv4 in every case. The four address bytes are copied, in network order,
// only from an AF_INET source, so a NULL or other-family source leaves 0.0.0.0.
static void setAddr(brsockaddr *out, const struct sockaddr *sa)
{
    memset(out, 0, sizeof *out);
    out->family = BRSOCKADDR_IPV4;
    if (sa && sa->sa_family == AF_INET)
        memcpy(out->u.in.addr, &((const struct sockaddr_in *)sa)->sin_addr.s_addr, 4);
}

/* ---------------------------------------------------------------- routes */

static const char *routeTypeName(int t)
{
    // Text for the route type numbers that getDefaultRouteInterface assigns (3 or 4). Each string
    // ends in a newline because the log formats that print it have none.
    switch (t) {
    case 1: return "other\n";
    case 2: return "invalid route\n";
    case 3: return "local route where next hop is final destination\n";
    case 4: return "remote route where next hop is not final destination\n";
    }
    return "UNKNOWN Type value\n";
}

// The 32-bit value is used directly as in_addr.s_addr, so its bytes are printed in memory order. A
// 16-byte buffer holds the longest dotted quad plus its NUL.
static void ipText(uint32_t net, char *buf, size_t size)
{
    struct in_addr a;
    a.s_addr = net;
    inet_ntop(AF_INET, &a, buf, (socklen_t)size);
}

int getDefaultRouteInterface(int *indexes, int max)
{
    // The kernel's IPv4 routing table as text; "e" opens it close-on-exec.
    FILE *f = fopen("/proc/net/route", "re");
    if (!f) {
        brlog(TAG, BRLOG_ERROR, "\tGetIpForwardTable failed.\n");
        return BRERR_UNSPECIFIED;
    }
    char line[ROUTE_LINE_MAX];
    int found = 0, n = 0;
    // The first line names the columns; a file without even that line counts as unreadable.
    if (!fgets(line, sizeof line, f)) { /* the heading */
        fclose(f);
        brlog(TAG, BRLOG_ERROR, "\tGetIpForwardTable failed.\n");
        return BRERR_UNSPECIFIED;
    }
    while (fgets(line, sizeof line, f)) {
        char ifname[IF_NAMESIZE + 1];
        unsigned dest, gw, flags, refcnt, use, metric, mask;
        // Reads the first eight columns: name, destination, gateway and flags in hex, refcount,
        // use and metric in decimal, mask in hex. A line yielding fewer is skipped. %16s fits the
        // IF_NAMESIZE+1 buffer with its NUL.
        if (sscanf(line, "%16s %x %x %x %u %u %u %x", ifname, &dest, &gw, &flags, &refcnt, &use,
                   &metric, &mask) != 8)
            continue;
        int idx = (int)if_nametoindex(ifname);
        // Type 4 for a gateway route and 3 otherwise, matching routeTypeName's texts.
        int type = (flags & 0x2) ? 4 : 3; /* RTF_GATEWAY */
        char d[16], m[16], g[16];
        ipText(dest, d, sizeof d);
        ipText(mask, m, sizeof m);
        ipText(gw, g, sizeof g);
        // Every parsed route is logged, not only default ones. Proto and Age are always logged as
        // 1 and 0.
        brlog(TAG, BRLOG_DEBUG, "\n\tRoute[%d] Dest IP: %s\n", n, d);
        brlog(TAG, BRLOG_DEBUG, "\tRoute[%d] Subnet Mask: %s\n", n, m);
        brlog(TAG, BRLOG_DEBUG, "\tRoute[%d] Next Hop: %s\n", n, g);
        brlog(TAG, BRLOG_DEBUG, "\tRoute[%d] If Index: %ld\n", n, (long)idx);
        brlog(TAG, BRLOG_DEBUG, "\tRoute[%d] Type: %ld - %s", n, (long)type, routeTypeName(type));
        brlog(TAG, BRLOG_DEBUG, "\tRoute[%d] Proto: %ld - %s", n, 1L, "other\n");
        brlog(TAG, BRLOG_DEBUG, "\tRoute[%d] Age: %ld\n", n, 0L);
        brlog(TAG, BRLOG_DEBUG, "\tRoute[%d] Metric1: %ld\n", n, (long)metric);
        n++;
        // A default route has destination and mask both 0, flag bit 0x1 set and a known interface
        // (if_nametoindex answers 0 for an unknown name). Once max indexes are stored, later
        // matches are still logged but dropped, so found never exceeds max.
        if (dest == 0 && mask == 0 && (flags & 0x1) && idx > 0 && found < max)
            indexes[found++] = idx;
    }
    fclose(f);
    brlog(TAG, BRLOG_DEBUG, "\tNumber of entries: %d\n", n);
    // The number of indexes stored; 0 when the table has no default route.
    return found;
}

/* ------------------------------------------------------ fallback listing */

static void flagNames(int flags, char *buf, size_t size)
{
    static const struct {
        int bit;
        const char *name;
    } names[] = {{1, "IFF_UP"}, {2, "IFF_BROADCAST"}, {4, "IFF_LOOPBACK"},
                 {8, "IFF_POINTTOPOINT"}, {16, "IFF_MULTICAST"}};
    // Builds for example "IFF_UP|IFF_MULTICAST" for flags 17. Each strncat is bounded by the room
    // left in buf, so a long set is cut short rather than overrunning it.
    buf[0] = 0;
    for (auto &n : names)
        if (flags & n.bit) {
            if (buf[0])
                strncat(buf, "|", size - strlen(buf) - 1);
            strncat(buf, n.name, size - strlen(buf) - 1);
        }
}

/* The Windows-style flag bits of a Linux interface. */
static int winFlags(int f)
{
    // Bits 1, 2, 4, 8 and 16 are the values flagNames prints; listSimple tests bit 1 to mean up.
    return ((f & IFF_UP) ? 1 : 0) | ((f & IFF_BROADCAST) ? 2 : 0) | ((f & IFF_LOOPBACK) ? 4 : 0) |
           ((f & IFF_POINTOPOINT) ? 8 : 0) | ((f & IFF_MULTICAST) ? 16 : 0);
}

static void logQuad(int level, const char *fmt, int i, const brsockaddr *a)
{
    const uint8_t *b = a->u.in.addr;
    brlog(TAG, level, fmt, i, b[0], b[1], b[2], b[3]);
}

/* Lists through SIOCGIFCONF; fills `array` when given, logs at `level`. */
static int listSimple(brnetif_info *array, int max, int level)
{
    brsocket_init();
    // The datagram socket only serves as the handle for the interface ioctls.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to create socket: %d\n", brsocket_errorFromErrno(errno));
        return BRERR_UNSPECIFIED;
    }
    struct ifreq reqs[IFCONF_MAX];
    struct ifconf ifc;
    memset(reqs, 0, sizeof reqs);
    // ifc_len goes in as the buffer size and comes back as the bytes filled. The count below is
    // therefore the number of entries actually returned.
    ifc.ifc_len = sizeof reqs;
    ifc.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to get address list: %d\n", brsocket_errorFromErrno(errno));
        close(fd);
        return BRERR_UNSPECIFIED;
    }
    int count = ifc.ifc_len / (int)sizeof(struct ifreq), filled = 0;
    brlog(TAG, level, "Found %d network interfaces:\n", count);
    for (int i = 0; i < count; i++) {
        struct ifreq r;
        brsockaddr addr, bcast, mask;
        setAddr(&addr, &reqs[i].ifr_addr);
        memset(&bcast, 0, sizeof bcast);
        bcast.family = BRSOCKADDR_IPV4;
        mask = bcast;
        int flags = 0;
        // Each query starts from a fresh copy of the entry. The ioctl overwrites the address union
        // with its answer, and the name in the entry must stay set.
        memcpy(&r, &reqs[i], sizeof r);
        if (ioctl(fd, SIOCGIFFLAGS, &r) == 0)
            flags = winFlags(r.ifr_flags);
        memcpy(&r, &reqs[i], sizeof r);
        if (ioctl(fd, SIOCGIFBRDADDR, &r) == 0)
            setAddr(&bcast, &r.ifr_broadaddr);
        memcpy(&r, &reqs[i], sizeof r);
        if (ioctl(fd, SIOCGIFNETMASK, &r) == 0)
            setAddr(&mask, &r.ifr_netmask);
        char names[96];
        flagNames(flags, names, sizeof names);
        logQuad(level, "[%d] IP address: %d.%d.%d.%d\n", i, &addr);
        logQuad(level, "[%d] Broadcast address: %d.%d.%d.%d\n", i, &bcast);
        logQuad(level, "[%d] Netmask: %d.%d.%d.%d\n", i, &mask);
        brlog(TAG, level, "[%d] Flags: %s\n", i, names);
        // Every interface is logged, but only those that are up are returned. With no array
        // (logInterfaces) nothing is stored.
        if (!array || !(flags & 1))
            continue;
        if (filled >= max) {
            brlog(TAG, level, "    -- No room for address\n");
            continue;
        }
        brlog(TAG, level, "    -- Returning address\n");
        brnetif_info *rec = &array[filled];
        memset(rec, 0, sizeof *rec);
        // The description carries only the record's position among returned records, for example
        // "(Interface 0)", not the interface name.
        snprintf(rec->description, sizeof rec->description, "(Interface %d)", filled);
        rec->address = addr;
        rec->netmask = mask;
        rec->broadcast = bcast;
        filled++;
    }
    close(fd);
    return filled;
}

int getInterfaces(brnetif_info *array, int max)
{
    // A NULL array or negative max gives BRERR_UNSPECIFIED here, while getInterfaces2 answers 0
    // for the same input.
    if (!array || max < 0)
        return BRERR_UNSPECIFIED;
    return listSimple(array, max, BRLOG_DEBUG);
}

// Passes no array, so listSimple logs every entry and fills nothing; its result is dropped.
void logInterfaces(int level) { listSimple(nullptr, 0, level); }

/* ---------------------------------------------------------- full listing */

/* The link-layer entry of an interface: its type and hardware address. */
static const struct sockaddr_ll *linkOf(struct ifaddrs *all, const char *name)
{
    // getifaddrs lists an interface once per family. The AF_PACKET entry with the same name
    // carries the link type and hardware address.
    for (struct ifaddrs *i = all; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET && !strcmp(i->ifa_name, name))
            return (const struct sockaddr_ll *)i->ifa_addr;
    return nullptr;
}

int getInterfaces2(brnetif_info *array, int max)
{
    if (!array || max < 0)
        return 0;
    brsocket_init();
    brlog(TAG, BRLOG_DEBUG, "Getting network interfaces...\n");
    int defaults[MAX_DEFAULT_ROUTES];
    // Only the first default-route index is used. On failure, or with no default route, def_index
    // stays -1, which matches no real index, so no record is moved.
    int ndef = getDefaultRouteInterface(defaults, MAX_DEFAULT_ROUTES);
    int def_index = -1;
    if (ndef <= 0)
        brlog(TAG, BRLOG_WARNING, "Failed to get default route interface!\n");
    else
        def_index = defaults[0];

    struct ifaddrs *all = nullptr;
    // Without the interface table the fallback listing fills the array instead, with no names,
    // hardware addresses or default-first order. Its error becomes 0, so this function never
    // returns a negative count.
    if (getifaddrs(&all) < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to get IP address table %d\n", errno);
        int rc = getInterfaces(array, max);
        if (rc < 0) {
            brlog(TAG, BRLOG_DEBUG, "getInterfaces2() failed: %d\n", rc);
            brlog(TAG, BRLOG_ERROR, "Failed to get network interfaces\n");
            return 0;
        }
        return rc;
    }
    int filled = 0, at_front = 0;
    for (struct ifaddrs *i = all; i; i = i->ifa_next) {
        // Only IPv4 address entries are kept; an interface with several IPv4 addresses yields one
        // record for each.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        // Up and running must both be set; up alone is not enough.
        if ((i->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
            continue;
        int index = (int)if_nametoindex(i->ifa_name);
        const struct sockaddr_ll *ll = linkOf(all, i->ifa_name);
        uint8_t mac[6] = {0};
        // A hardware address shorter than six bytes leaves mac all zero.
        if (ll && ll->sll_halen >= 6)
            memcpy(mac, ll->sll_addr, 6);
        const uint8_t *a = (const uint8_t *)&((const struct sockaddr_in *)i->ifa_addr)->sin_addr;
        brlog(TAG, BRLOG_DEBUG,
              "   [0x%08x] %02x IPV4: %u.%u.%u.%u %02x:%02x:%02x:%02x:%02x:%02x [%s]\n",
              (unsigned)index, ll ? (unsigned)ll->sll_hatype : 0u, a[0], a[1], a[2], a[3], mac[0],
              mac[1], mac[2], mac[3], mac[4], mac[5], i->ifa_name);
        // Entries beyond max are still logged, then skipped.
        if (filled >= max) {
            brlog(TAG, BRLOG_DEBUG, "    -- No room for address\n");
            continue;
        }
        brlog(TAG, BRLOG_DEBUG, "    -- Returning address\n");
        brnetif_info rec;
        memset(&rec, 0, sizeof rec);
        snprintf(rec.description, sizeof rec.description, "%s", i->ifa_name);
        setAddr(&rec.address, i->ifa_addr);
        setAddr(&rec.netmask, i->ifa_netmask);
        // Without the broadcast flag, setAddr gets NULL and the broadcast stays 0.0.0.0.
        setAddr(&rec.broadcast, (i->ifa_flags & IFF_BROADCAST) ? i->ifa_broadaddr : nullptr);
        memcpy(rec.hwaddr, mac, 6);
        if (strncmp(rec.description, "ZARIVE", 6) == 0)
            rec.flags |= BRNETIF_FLAG_VIRTUAL;
        // at_front counts default-interface records already placed at the front. Example: A and B
        // sit in slots 0 and 1, at_front is 0, and default C arrives at pos 2. A and B shift to
        // slots 1 and 2, C takes slot 0, and at_front becomes 1. Other records keep their order.
        int pos = filled++;
        if (index == def_index) {
            if (pos > at_front) {
                brlog(TAG, BRLOG_VERBOSE4, "    -- Moving default interface up to #%d\n", at_front);
                memmove(&array[at_front + 1], &array[at_front],
                        sizeof array[0] * (size_t)(pos - at_front));
                pos = at_front;
            } else {
                brlog(TAG, BRLOG_VERBOSE4, "    -- Leaving default interface at #%d\n", pos);
            }
            at_front++;
        }
        // Written last, after the memmove above has freed slot pos.
        array[pos] = rec;
    }
    freeifaddrs(all);
    return filled;
}
