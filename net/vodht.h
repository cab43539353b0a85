/* Content names of the storage network ("FILE:", "PATH:", "USER:" ...) and
 * the name hash that turns any text into a short URL-safe key (SHA-1 in a
 * Base64 form with '_' and '-' as its last two letters). The media probes
 * make album identifiers with the hash; the parser and the serialisers are
 * offered for completeness.
 *
 * All texts are bounded by their lengths; a parsed record is written only
 * within the size the caller gives. */
#ifndef NET_VODHT_H
#define NET_VODHT_H

#include <stdint.h>

/* Content-name types. */
enum {
    VODHT_CNAME_NONE = 0,
    VODHT_CNAME_FILE = 1,
    VODHT_CNAME_PATH = 3,
    VODHT_CNAME_SPACE = 4,
    VODHT_CNAME_NODE = 5,
    VODHT_CNAME_USER = 6,
    VODHT_CNAME_NGROUP = 7,
    VODHT_CNAME_NDISK = 8,
    VODHT_CNAME_CHUNK = 9,
    VODHT_CNAME_RULE = 10,
    VODHT_CNAME_MAP = 11,
};

/* Size of a hash result buffer: 28 characters and the terminator fit. */
#define VODHT_HASH_SIZE 32

/* Record sizes and field widths. Offsets are from the record's start. */
#define VODHT_HDR_SIZE 8
#define VODHT_FILE_SPACE_WIDTH 48
#define VODHT_FILE_PARENT_WIDTH 72
#define VODHT_FILE_RECORD 512
#define VODHT_PATH_SPACE_WIDTH 48
#define VODHT_PATH_RECORD 4096
#define VODHT_TEXT256_RECORD 264 /* USER, SPACE, MAP */
#define VODHT_TEXT48_RECORD 56   /* NODE, NGROUP, NDISK, RULE */

/* The parsed record. Only the bytes the type needs are ever touched, so a
 * caller may pass a buffer of just the size VoDHT__parseCName asks for and
 * cast it; `texts` runs on beyond the declared array. */
struct VoDHT_cname_s {
    int32_t type;
    int16_t reserved;
    int16_t length; /* bytes of the record in use */
    char texts[VODHT_FILE_RECORD - VODHT_HDR_SIZE];
};

/* Accessors into a record (no copies). */
const char *VoDHT__fileSpaceHash(const VoDHT_cname_s *r);
const char *VoDHT__fileParentHash(const VoDHT_cname_s *r);
const char *VoDHT__fileName(const VoDHT_cname_s *r);
const char *VoDHT__pathSpaceHash(const VoDHT_cname_s *r);
const char *VoDHT__pathPath(const VoDHT_cname_s *r);
/* The one text of USER, SPACE, NODE, NGROUP, NDISK, RULE and MAP records. */
const char *VoDHT__text(const VoDHT_cname_s *r);

/* The name hash of `length` bytes (-1: up to the terminator). Answers 32,
 * the size the caller must give; with `out` and outSize < 32 BRERR_NOSPACE and nothing
 * written. With noPadding the trailing '=' is left off (27 characters),
 * otherwise 28 characters. */
int VoDHT__hashName(const char *text, int length, char *out, int outSize, int noPadding);

/* The type by prefix (case-sensitive); 0 for a text of 4 bytes or fewer or
 * an unknown prefix. */
int VoDHT__cnameType(const char *text, int length);

/* Parses into `out` (cleared first over the size its type needs). A NULL
 * `out` answers the size needed; BRERR_NOSPACE when outSize is smaller; BRERR_INVAL for CHUNK,
 * unknown types and malformed texts; 0 on success. */
int VoDHT__parseCName(VoDHT_cname_s *out, int outSize, const char *text, int length);

/* Not offered for any type: BRERR_UNSUPPORTED. */
int VoDHT__serializeCName(char *out, unsigned outSize, const VoDHT_cname_s *name);

/* Per-type serialisers: a NULL `out` answers the size to give; BRERR_NOSPACE when
 * outSize is smaller; else the characters written (terminated). */
int VoDHT__serializeFileCName(char *out, int outSize, const char *spaceHash,
                              const char *parentHash, const char *name);
int VoDHT__serializePathCName(char *out, int outSize, const char *spaceHash, const char *path);
int VoDHT__serializeUserCName(char *out, int outSize, const char *userKey);
int VoDHT__serializeSpaceCName(char *out, int outSize, const char *spaceName);
int VoDHT__serializeNodeCName(char *out, int outSize, const char *nodeId);
int VoDHT__serializeNGroupCName(char *out, int outSize, const char *groupId);
int VoDHT__serializeNDiskCName(char *out, int outSize, const char *diskId);
int VoDHT__serializeRuleCName(char *out, int outSize, const char *ruleId);
int VoDHT__serializeMapCName(char *out, int outSize, const char *mapId);

#endif
