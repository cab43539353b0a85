/* The per-user settings store: keys named by backslash paths (such as
 * "SOFTWARE\Quillbox\qbfs"), each holding named text values. Both programs
 * keep their settings here and may write the same key at the same moment.
 *
 * The store is one SQLite database, "settings.db", in the private folder
 * $XDG_CONFIG_HOME/Quillbox (default ~/.config/Quillbox; folder 0700, file
 * 0600; SQLite with a write-ahead log). Every write is one transaction with
 * full syncing: it is atomic and
 * durable, a crash leaves the old or the new value, and a reader in any
 * process sees one of the two. Writers from several processes wait for each
 * other instead of failing, but one call waits at most BRREG_BUSY_MS in all
 * (the open of a key that must be created included); past that it fails
 * with BRERR_BUSY and changes nothing. Reads, and the open of a key that
 * exists (whatever the access asked), never wait for a writer: they answer
 * while another process holds a write. The environment's BRREG_BUSY_MS, a positive number of
 * milliseconds below that bound, shortens it (for tests); it never
 * lengthens it.
 *
 * A process writes only the values it sets or deletes, each in its own
 * transaction: several processes (the application, its drive children, the
 * settings commands) may keep keys open on one store at once, and a value
 * another process wrote stays until someone writes that value again.
 *
 * Key paths and value names compare without regard to ASCII case. Values are
 * UTF-8 text. Sizes follow the convention of the system's settings: a
 * value's size is the number of UTF-16 units of its text plus one for the
 * terminator (a three-character value has size 4). A handle may be used by
 * several threads at once. Calls answer 0 or a positive count, or a negative
 * brerr_e code.
 *
 * Prefixes: brreg__. */
#ifndef PLATFORM_REGISTRY_H
#define PLATFORM_REGISTRY_H

/* Access asked for when opening a key. */
#define BRREG_READ 0x1   /* read values */
#define BRREG_WRITE 0x2  /* set and delete values */
#define BRREG_CREATE 0x4 /* create the key (and its parents) when missing */

#define BRREG_PATH_MAX 512        /* bytes of a key path */
#define BRREG_NAME_MAX 16383      /* bytes of a value name */
#define BRREG_VALUE_MAX (1 << 20) /* bytes of a value's text */
#define BRREG_BUSY_MS 10000       /* one call waits for other writers at most this long */

struct brreg_key_s;

/* Opens the key `path` of the current user's store, creating the store's
 * folder and file when missing. 0 and a handle; BRERR_NOENT when the key does not
 * exist and BRREG_CREATE is not given; BRERR_INVAL for an empty or malformed path
 * (empty segment) or one over BRREG_PATH_MAX; BRERR_IO when the store cannot be
 * made or opened; BRERR_BUSY when another writer held it past the bound. */
int brreg__openKey(brreg_key_s **out, const char *path, unsigned access);
/* Closes the handle. NULL is allowed. */
int brreg__closeKey(brreg_key_s *key);

/* Reads the value `name` as UTF-8. On success answers its length in bytes
 * (without terminator) and, when `units` is given, its size in UTF-16 units
 * with the terminator. With `buf` NULL only measures. When the text and a
 * terminator do not fit in `size` bytes: BRERR_NOSPACE, `buf` holds the empty text
 * (when size > 0) and `units` is still set. BRERR_NOENT when the value is absent,
 * BRERR_INVAL for a NULL or oversized name, BRERR_READONLY without BRREG_READ access. */
int brreg__getString(brreg_key_s *key, const char *name, char *buf, int size, int *units);

/* Stores `value` (UTF-8 text, at most BRREG_VALUE_MAX bytes) under `name`,
 * replacing any previous value. 0; BRERR_INVAL for a NULL or oversized name or value;
 * BRERR_READONLY without BRREG_WRITE access; BRERR_IO or BRERR_BUSY when the store cannot be written
 * (nothing is changed then). */
int brreg__setString(brreg_key_s *key, const char *name, const char *value);

/* Removes the value `name`. 0; BRERR_NOENT when there was none; other codes as for
 * brreg__setString. */
int brreg__deleteValue(brreg_key_s *key, const char *name);

/* The path of the store file for the current environment, into buf (always
 * terminated when size > 0). Its length, or BRERR_RANGE when it does not fit, BRERR_NOENT when
 * no home folder is known. */
int brreg__storePath(char *buf, int size);

#endif
