/* Firewall exceptions for the drive program and the sync program beside
 * it (the installer's --fixfirewall option).
 *
 * The firewall these entries were meant for has no counterpart on this
 * platform: its manager object is never found, so every attempt reports
 * the "class not registered" result (0x80040154) the way a machine without
 * that firewall would, and the option still ends with 0. Messages go to
 * the given stream (standard output for the option). */
#ifndef CLIENT_WIN32_QBFS_QBFSFIREWALL_H
#define CLIENT_WIN32_QBFS_QBFSFIREWALL_H

#include <stdio.h>

#define QBFS_FW_PROFILE_DOMAIN 0
#define QBFS_FW_PROFILE_STANDARD 1
#define QBFS_FW_PROFILE_CURRENT 2

#define QBFS_FW_CLASS_NOT_REGISTERED 0x80040154L

struct QBFSFirewallProfile;

/* Adds both programs to the current, domain and standard profiles. 0. */
int qbfsfirewall__fix(FILE *out);
/* One program in one profile; failures are only printed. 0. */
int qbfsfirewall__addException(FILE *out, int profileType, const char *path, const char *name);
/* The profile of the type: here always the missing-manager result. */
long qbfsfirewall__initialize(FILE *out, int profileType, QBFSFirewallProfile **profile);

#endif
