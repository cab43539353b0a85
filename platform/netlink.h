/* Network-change notices and network availability from the kernel's routing
 * socket (rtnetlink), standing in for the address-change notification and
 * the network-location lookup of the Windows programs.
 *
 * A listener is one NETLINK_ROUTE socket joined to the groups of link,
 * address and route changes; its descriptor becomes readable when the
 * kernel reports a change. The descriptor is non-blocking and close-on-exec.
 * A listener is used by one thread at a time. Calls answer 0 or a positive
 * count, or a negative brerr_e code; nothing here logs (this layer sits
 * below the log), callers do. */
#ifndef PLATFORM_NETLINK_H
#define PLATFORM_NETLINK_H

struct brnetlink_s;

/* Opens a listener: 0; BRERR_NOMEM without memory; BRERR_UNSPECIFIED when the socket cannot be
 * made or bound (errno tells why). */
int brnetlink__open(brnetlink_s **out);
/* Closes it. NULL is allowed. */
void brnetlink__close(brnetlink_s *nl);
/* The descriptor to wait on (readable: notices are pending). */
int brnetlink__fd(brnetlink_s *nl);
/* Reads every pending notice without blocking. Answers the number of
 * change notices taken (links, addresses, routes appearing, changing or
 * going), 0 when none was pending, or BRERR_UNSPECIFIED when the socket failed. A receive
 * queue that overflowed lost notices: it counts as one change. */
int brnetlink__drain(brnetlink_s *nl);

/* Whether a network is available: 1 when at least one link other than the
 * loopback is up with carrier and carries an IPv4 address or an IPv6
 * address of global scope, else 0 (also when the kernel cannot be asked). */
int brnetlink__isNetworkAvailable(void);

#endif
