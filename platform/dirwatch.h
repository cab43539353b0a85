/* Change notices for whole folder trees over inotify, standing in for the
 * subtree change notification of the Windows programs.
 *
 * One set is one inotify instance that watches any number of trees: every
 * folder of a tree gets a watch when the tree is added, and folders that
 * appear later (made or moved in) get theirs when the set reads the notice
 * of their arrival; folders moved out of a tree lose theirs. Symbolic links
 * are never followed below a tree's root, and a folder already watched for
 * the same tree is not entered again, so links and bind-mount loops end.
 * A set holds at most the number of watches given at its creation; a tree
 * that would need more is refused, and one that grows past the cap later is
 * named once by brdirwatch__takeCapped (its new folders go unwatched).
 * A lost-notice overflow of the kernel queue reports every tree as changed.
 *
 * The set is locked inside: trees may be added and removed by any thread
 * while another reads. Calls answer 0 or a positive count, or a negative
 * brerr_e code; nothing here logs (this layer sits below the log). */
#ifndef PLATFORM_DIRWATCH_H
#define PLATFORM_DIRWATCH_H

#define BRDIRWATCH_DEFAULT_MAX 65536 /* watches of a set made with max 0 */

struct brdirwatch_s;

/* A new set holding at most `maxWatches` watches (0: the default). 0; BRERR_NOMEM;
 * BRERR_UNSPECIFIED when no inotify instance can be made (errno tells why). */
int brdirwatch__new(brdirwatch_s **out, int maxWatches);
/* Closes the set and forgets every tree. NULL is allowed. */
void brdirwatch__free(brdirwatch_s *set);
/* The descriptor to wait on: readable when notices are pending. */
int brdirwatch__fd(brdirwatch_s *set);

/* Watches the folder `path` (a symbolic link as the root is followed) and
 * every folder below it; folders below the root that cannot be watched or
 * listed (no access, gone meanwhile) are passed over. 0 and the tree's id
 * (>= 1) in *tree; BRERR_INVAL for an empty path; BRERR_UNSPECIFIED when the root cannot be watched
 * (not a folder, no access); BRERR_TOOMANY when the set's cap (or the system's limit
 * of watches) was reached: nothing of the tree is kept then. On failure
 * *syserr (when given) receives the system error (ENOSPC at the cap). */
int brdirwatch__addTree(brdirwatch_s *set, const char *path, int *tree, int *syserr);
/* Stops watching the tree: 0, or BRERR_NOENT for an unknown id. */
int brdirwatch__removeTree(brdirwatch_s *set, int tree);

/* Reads the pending notices without blocking and keeps the watches up to
 * date. Stores the ids of the trees that saw a change (each once, at most
 * `cap`) in `trees` and answers their number: 0 when nothing changed, BRERR_UNSPECIFIED
 * when the instance failed. */
int brdirwatch__read(brdirwatch_s *set, int *trees, int cap);

/* Trees that ran over the cap while growing since the last call, each
 * named once in its life: their number (at most `cap`). */
int brdirwatch__takeCapped(brdirwatch_s *set, int *trees, int cap);

/* The number of folders being watched (every tree counted together). */
int brdirwatch__watchCount(brdirwatch_s *set);

#endif
