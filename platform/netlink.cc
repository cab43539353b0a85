/*
 * Watches for network changes and tests whether a network is up, both through the kernel's routing
 * netlink socket. A listener is one non-blocking socket bound to the multicast groups of link,
 * address and route changes; the caller waits on its descriptor, then calls brnetlink__drain,
 * which reads until the queue is empty and counts the change notices. The availability test uses a
 * second, short-lived blocking socket: it dumps the links, keeps the indexes of those up, running
 * and not loopback, and then dumps the addresses to find one on any kept link.
 */
#include "platform/netlink.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/voobj.h"

#define NETLINK_BUF 8192         /* bytes read at a time (a listener's buffer) */
#define NETLINK_DUMP_BUF 32768   /* bytes read at a time by a dump */
// Links past this count are not recorded, so an address on such a link cannot make the test answer
// 1.
#define NETLINK_MAX_LINKS 1024   /* links looked at by the availability test */
#define NETLINK_DRAIN_MAX 4096   /* notices taken by one drain at most */

struct brnetlink_s {
    int fd;
    // Aligned for nlmsghdr so the NLMSG_* macros can read each header in place from the buffer.
    alignas(nlmsghdr) char buf[NETLINK_BUF];
};

int brnetlink__open(brnetlink_s **out)
{
    *out = nullptr;
    brnetlink_s *nl = (brnetlink_s *)calloc(1, sizeof *nl);
    if (!nl)
        return BRERR_NOMEM;
    nl->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (nl->fd < 0) {
        // errno is saved across free so the caller still sees why socket() failed.
        int e = errno;
        free(nl);
        errno = e;
        return BRERR_UNSPECIFIED;
    }
    sockaddr_nl sa;
    memset(&sa, 0, sizeof sa);
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                   RTMGRP_IPV6_ROUTE;
    if (bind(nl->fd, (sockaddr *)&sa, sizeof sa) < 0) {
        int e = errno;
        close(nl->fd);
        free(nl);
        errno = e;
        return BRERR_UNSPECIFIED;
    }
    *out = nl;
    return 0;
}

void brnetlink__close(brnetlink_s *nl)
{
    if (!nl)
        return;
    close(nl->fd);
    free(nl);
}

int brnetlink__fd(brnetlink_s *nl) { return nl->fd; }

static bool isChangeNotice(int type)
{
    switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return true;
    default:
        return false;
    }
}

int brnetlink__drain(brnetlink_s *nl)
{
    char *buf = nl->buf;
    int changes = 0;
    // The round bound keeps a steady stream of notices from holding the caller; notices left
    // unread keep the descriptor readable for the next wait.
    for (int round = 0; round < NETLINK_DRAIN_MAX; round++) {
        sockaddr_nl from;
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(nl->fd, buf, NETLINK_BUF, 0, (sockaddr *)&from, &fromLen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // The lost notices cannot be counted, so the overflow adds one change and reading goes
            // on.
            if (errno == ENOBUFS) { /* notices were lost: something changed */
                changes++;
                continue;
            }
            return BRERR_UNSPECIFIED;
        }
        if (from.nl_pid != 0) /* only the kernel speaks on these groups */
            continue;
        int left = (int)n;
        // NLMSG_NEXT lowers `left` by each message's aligned length, and NLMSG_OK stops at a
        // truncated tail, so a short read is never read past.
        for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
            if (isChangeNotice(h->nlmsg_type))
                changes++;
    }
    return changes;
}

/* Sends one dump request and hands every answer message to `fn` until the
 * dump ends. 0, or BRERR_UNSPECIFIED. */
template <class Fn> static int dump(int fd, char *buf, int type, unsigned seq, Fn fn)
{
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req;
    memset(&req, 0, sizeof req);
    // The request is one header followed by a bare rtgenmsg; AF_UNSPEC asks for every address
    // family.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.h.nlmsg_type = (uint16_t)type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.g.rtgen_family = AF_UNSPEC;
    sockaddr_nl to;
    memset(&to, 0, sizeof to);
    // A zeroed nl_pid addresses the kernel.
    to.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.h.nlmsg_len, 0, (sockaddr *)&to, sizeof to) < 0)
        return BRERR_UNSPECIFIED;
    for (;;) {
        ssize_t n = recv(fd, buf, NETLINK_DUMP_BUF, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return BRERR_UNSPECIFIED;
        }
        // A zero-length read ends the dump without NLMSG_DONE and counts as a failure.
        if (n == 0)
            return BRERR_UNSPECIFIED;
        int left = (int)n;
        for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // Messages of any other request are skipped: the link dump uses sequence 1 and the
            // address dump 2.
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return BRERR_UNSPECIFIED;
            fn(h);
        }
    }
}

int brnetlink__isNetworkAvailable(void)
{
    /* malloc gives memory aligned for any header. */
    char *buf = (char *)malloc(NETLINK_DUMP_BUF);
    // This socket joins no groups and blocks, so recv in dump waits for the kernel's answer; the
    // time-out below makes a silent kernel fail recv, and the test then answers 0.
    int fd = buf ? socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE) : -1;
    if (fd < 0) {
        free(buf);
        return 0;
    }
    /* A kernel that never answers must not hold the caller. */
    timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    int up[NETLINK_MAX_LINKS];
    int nUp = 0, found = 0;
    int rc = dump(fd, buf, RTM_GETLINK, 1, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        ifinfomsg *ifi = (ifinfomsg *)NLMSG_DATA(h);
        unsigned want = IFF_UP | IFF_RUNNING;
        // Both flags must be set: a link that is up but has no carrier (IFF_RUNNING clear) is not
        // kept.
        if ((ifi->ifi_flags & want) == want && !(ifi->ifi_flags & IFF_LOOPBACK) &&
            nUp < NETLINK_MAX_LINKS)
            up[nUp++] = ifi->ifi_index;
    });
    // With no link kept the address dump is skipped and the answer is 0.
    if (rc == 0 && nUp > 0)
        rc = dump(fd, buf, RTM_GETADDR, 2, [&](nlmsghdr *h) {
            if (found || h->nlmsg_type != RTM_NEWADDR ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
                return;
            ifaddrmsg *ifa = (ifaddrmsg *)NLMSG_DATA(h);
            // IPv4 addresses of any scope count; an IPv6 address counts only with global scope, so
            // a link-local one alone does not make a network available.
            if (ifa->ifa_family != AF_INET &&
                !(ifa->ifa_family == AF_INET6 && ifa->ifa_scope == RT_SCOPE_UNIVERSE))
                return;
            for (int i = 0; i < nUp; i++)
                if (up[i] == (int)ifa->ifa_index)
                    found = 1;
        });
    close(fd);
    free(buf);
    return rc == 0 && found ? 1 : 0;
}
