/* The script bridge's request reader over arbitrary bytes: no crash, and a
 * text it takes, written back as JSON, reads back as the same tree. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "win2/bridgewire.h"

// Writes the tree as compact JSON with no spaces, recursing into arrays and objects. Object
// members are written in stored order, with names quoted by the same string writer as string
// values.
static void write(const WireValue &v, std::string *out)
{
    switch (v.kind) {
    case WireValue::NUL: out->append("null"); break;
    case WireValue::BOOL: out->append(v.b ? "true" : "false"); break;
    case WireValue::INT: bridgewire__appendInt(out, v.i); break;
    case WireValue::DOUBLE: bridgewire__appendDouble(out, v.d); break;
    case WireValue::STRING: bridgewire__appendString(out, v.s); break;
    case WireValue::ARRAY:
        out->push_back('[');
        for (size_t i = 0; i < v.items.size(); i++) {
            if (i)
                out->push_back(',');
            write(v.items[i], out);
        }
        out->push_back(']');
        break;
    case WireValue::OBJECT:
        out->push_back('{');
        for (size_t i = 0; i < v.members.size(); i++) {
            if (i)
                out->push_back(',');
            bridgewire__appendString(out, v.members[i].name);
            out->push_back(':');
            write(v.members[i].value, out);
        }
        out->push_back('}');
        break;
    }
}

// Turns an INT into a double, so that INT 2 and DOUBLE 2.0 count as one number.
static bool numeric(const WireValue &v, double *out)
{
    if (v.kind != WireValue::INT && v.kind != WireValue::DOUBLE)
        return false;
    *out = v.kind == WireValue::INT ? v.i : v.d;
    return true;
}

/* A double written without a fraction ("2") reads back as an int: the
 * same number. */
static bool same(const WireValue &a, const WireValue &b)
{
    double x, y;
    if (numeric(a, &x) && numeric(b, &y))
        return x == y;
    // The flag, integer and string fields are compared for every kind, so two equal values must
    // also agree in the fields their kind does not use.
    if (a.kind != b.kind || a.b != b.b || a.i != b.i || a.s != b.s ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size())
        return false;
    for (size_t i = 0; i < a.items.size(); i++)
        if (!same(a.items[i], b.items[i]))
            return false;
    // Members are matched by position, so the round trip must keep object member order as well as
    // names.
    for (size_t i = 0; i < a.members.size(); i++)
        if (a.members[i].name != b.members[i].name ||
            !same(a.members[i].value, b.members[i].value))
            return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    BridgeRequest request;
    // The request reader's result is not checked; this call only has to survive arbitrary bytes.
    bridgewire__parseRequest(text, size, &request);
    WireValue tree;
    // Text the reader rejects ends the run; only accepted text goes through the write-and-reread
    // check.
    if (bridgewire__parse(text, size, &tree) < 0)
        return 0;
    std::string again;
    write(tree, &again);
    WireValue back;
    // The written text must parse again and give a tree equal to the first one under same().
    if (bridgewire__parse(again.data(), again.size(), &back) < 0 || !same(tree, back))
        abort();
    return 0;
}
