/* A listening TCP socket on 127.0.0.1 at a port the kernel picks: the one
 * set-up of the tests' loopback peers and servers. */
#ifndef TESTS_LOOPBACK_H
#define TESTS_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/* Opens, binds and listens (`backlog`); `type_flags` is or-ed into
 * SOCK_STREAM (e.g. SOCK_CLOEXEC). Stores the chosen port in *port and
 * returns the listening fd, or -1 (port 0) when a step fails. */
inline int loopbackListen(unsigned *port, int backlog = 8, int type_flags = 0)
{
    *port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | type_flags, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &l) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

#endif
