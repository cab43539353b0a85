/* Inside of the socket layer: what its files share (the vector caps, the
 * families' operation tables and the helpers both families call). Not for
 * users of the layer (core/brsocket.h is their interface).
 *
 * The layer's files, one job each: brsocket.cc the error codes, the shared
 * helpers, dispatch to the families and polling; brsocket_ipv4.cc the IPv4
 * family over BSD sockets and the vectored-send mode; brsocket_resolve.cc
 * host names and addresses as text; brsocket_pipe.cc the pipe family over
 * Unix-domain stream sockets. */
#ifndef CORE_BRSOCKET_IMPL_H
#define CORE_BRSOCKET_IMPL_H

#include "core/brsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/brlog.h"
#include "core/voobj.h"

#define TAG "BRSOCK"

/* Vectored sends of at most this many bytes are collated into one send in
 * the simulated mode; also the cap on vectors per call. */
#define COLLATE_MAX 4096
#define VEC_MAX 1024

/* brsocket.cc */
int isWouldblock(int err);
int nativeFlags(int flags);
int setNonblock(int fd, int on);
int vecTotal(const brsocket_vec *vec, int count, size_t *total);

/* brsocket_ipv4.cc */
extern const brsocket_ops ws_brsocket_ops;
int toIovec(const brsocket_vec *vec, int count, struct iovec *iov);

/* brsocket_pipe.cc */
extern const brsocket_ops np_brsocket_ops;

#endif
