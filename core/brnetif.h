/* The machine's connected IPv4 interfaces, the one carrying the default
 * route first.
 *
 * The list comes from getifaddrs (addresses, and the hardware address from
 * the link-layer family) and the routing table (/proc/net/route); when the
 * interface table cannot be read, a simpler listing through the socket
 * interface query serves. "Connected" means up and running. Log tag
 * "BRNETIF". */
#ifndef CORE_BRNETIF_H
#define CORE_BRNETIF_H

#include <stdint.h>

#include "core/brsocket.h"

#define BRNETIF_FLAG_VIRTUAL 0x2 /* the description begins "ZARIVE" */

struct brnetif_info {
    char description[64];
    brsockaddr address;   /* family 2, port 0 */
    brsockaddr netmask;
    brsockaddr broadcast;
    int flags;
    uint8_t hwaddr[6];
};

/* Fills records from the front; the number filled (never negative, never
 * more than max). */
int getInterfaces2(brnetif_info *array, int max);
/* The fallback listing: the number filled, or BRERR_UNSPECIFIED. */
int getInterfaces(brnetif_info *array, int max);
/* Interface indexes of the default routes: their number, BRERR_NOMEM when memory
 * runs out, BRERR_UNSPECIFIED when the routing table cannot be read. */
int getDefaultRouteInterface(int *indexes, int max);
/* Logs the fallback listing at the given level. */
void logInterfaces(int level);

#endif
