/* MP4 fast start: rewrites an MP4 file whose movie box ("moov", the index of
 * the media data) comes last so that the movie box comes first, right after
 * the "ftyp" box, and moves every chunk offset of the index ("stco" and
 * "co64" tables) by the movie box's size. Kept in its command-line form;
 * messages go to the log under "QTFS".
 *
 * The input is untrusted: box sizes are checked against the file; the
 * offset tables are found by walking the movie box's structure (never by
 * searching its bytes) and checked against their boxes; an offset that no
 * longer fits its table is a failure, never a silent wrap; only a file whose
 * "ftyp" box (if any) comes first is rewritten, so the media data stays in
 * one piece. The output is private (0600) and removed
 * again when the rewrite fails. */
#ifndef MEDIA_QTFS_H
#define MEDIA_QTFS_H

/* The largest movie box read into memory. */
#define QTFS_MOOV_MAX (256u << 20)

/* argv[1] the input path, argv[2] the output path (argv[0] unused). 0 when
 * the output was written, and also when there was nothing to do (no output
 * then); 1 on failure. Another argument count logs the usage and gives 0. */
int qtfs__main(int argc, char **argv);

#endif
