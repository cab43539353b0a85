/* The wire form of the script bridge: the JSON a page's bridge script
 * POSTs for each call, read strictly, and the writer of the replies.
 *
 * Request (one object, no other members):
 *   {"op":"open"}                                    a new document of the window
 *   {"op":"close","doc":D}                           the document unloads
 *   {"op":"names","doc":D,"target":H,"names":["n"]}  GetIDsOfNames on handle H
 *   {"op":"get","doc":D,"target":H,"name":"n"}      the name resolved on H and read
 *                                                    as a property, in one request
 *   {"op":"release","doc":D,"handles":[[H,N],...]}  gives back N of the replies that
 *                                                    named handle H, for each pair
 *   {"op":"invoke","doc":D,"target":H,"id":I,"flags":F,"args":[...]}
 * Handle 0 is the window's external object; the others were handed to the
 * document by earlier replies. Values: null, true/false, numbers (an integer
 * that fits 32 bits is an int, any other number a double), strings,
 * arrays, and objects of exactly one member: {"$h":H} an object handle,
 * {"$o":{...}} a plain object, {"$u":0} the empty value.
 *
 * The reader takes RFC 8259 JSON only, valid UTF-8, no NUL in any string,
 * at most BRIDGEWIRE_DEPTH_MAX levels and BRIDGEWIRE_NODES_MAX values;
 * anything else (or a request of another shape) is BRERR_INVAL. It never
 * reads past `length`. */
#ifndef WIN2_BRIDGEWIRE_H
#define WIN2_BRIDGEWIRE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define BRIDGEWIRE_DEPTH_MAX 16      /* nesting of arrays and objects */
#define BRIDGEWIRE_NODES_MAX 4096    /* values in one request */
#define BRIDGEWIRE_NAMES_MAX 16      /* names in one "names" request */
#define BRIDGEWIRE_NAME_MAX 255      /* bytes of one name */
#define BRIDGEWIRE_ARGS_MAX 64       /* arguments of one call */
#define BRIDGEWIRE_RELEASE_MAX 1024  /* handles given back in one request */

struct WireMember;

struct WireValue {
    enum Kind { NUL, BOOL, INT, DOUBLE, STRING, ARRAY, OBJECT };
    Kind kind = NUL;
    bool b = false;
    int32_t i = 0;
    double d = 0;
    std::string s;
    std::vector<WireValue> items;                             /* ARRAY */
    std::vector<WireMember> members;                          /* OBJECT, in order */

    /* The member named `name` of an object, NULL when absent. */
    const WireValue *member(const char *name) const;
};

struct WireMember {
    std::string name;
    WireValue value;
};

/* Parses one JSON text (surrounding white space allowed): 0 and *out, or
 * BRERR_INVAL (out is then unspecified). */
int bridgewire__parse(const char *text, size_t length, WireValue *out);

struct BridgeRequest {
    enum Op { OPEN, CLOSE, NAMES, GET, INVOKE, RELEASE };
    Op op = OPEN;
    int64_t doc = 0;
    int32_t target = 0;
    std::vector<std::string> names; /* NAMES; GET's one name */
    int32_t id = 0;
    int flags = 0;
    std::vector<WireValue> args; /* in the page's order */
    struct Release {
        int32_t handle, count;
    };
    std::vector<Release> releases; /* RELEASE */
};

/* Parses and checks a request as described above: 0, or BRERR_INVAL. */
int bridgewire__parseRequest(const char *text, size_t length, BridgeRequest *out);

/* Appends `text` as a JSON string (quotes included). */
void bridgewire__appendString(std::string *out, const std::string &text);
/* Appends a number: integers as they are, a double that is not finite as
 * null. */
void bridgewire__appendInt(std::string *out, int64_t value);
void bridgewire__appendDouble(std::string *out, double value);

#endif
