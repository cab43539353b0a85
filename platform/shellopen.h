/* Opening a web address in the user's own browser.
 *
 * brshell__openURL hands an http or https URL to `xdg-open`, started with
 * posix_spawn and an argument array (no shell ever parses the URL), with
 * standard input from /dev/null and no other descriptor of ours. It does not
 * wait for the opener, which may run as long as the browser it starts; a
 * thread of its own reaps it.
 *
 * Prefixes: brshell__. */
#ifndef PLATFORM_SHELLOPEN_H
#define PLATFORM_SHELLOPEN_H

#define BRSHELL_URL_MAX 8192 /* bytes of a URL handed to the opener */

/* 0 once `xdg-open` was started with `url`. BRERR_INVAL for anything but an
 * http or https URL with a host, made of printable ASCII only (no space, no
 * control byte) and at most BRSHELL_URL_MAX bytes: nothing is run then.
 * BRERR_NOENT when no `xdg-open` is on PATH; BRERR_FAULT when it cannot be
 * started. */
int brshell__openURL(const char *url);

/* The check brshell__openURL makes: 1 for a URL it would open, else 0. */
int brshell__isWebURL(const char *url);

#endif
