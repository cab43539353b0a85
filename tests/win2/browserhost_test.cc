/* The window's host: the name table, script entities, and bridge requests
 * run against a host the way the UI server runs them on the main thread. */
#include "win2/browserhost.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include "tests/win2/bridgetest.h"
#include "win2/bridgewire.h"
#include "win2/uibridge.h"

namespace {

struct RecordingMethod final : IBrowserHostNameMethod {
    HRESULT answer = S_OK;
    int calls = 0;
    const BrowserHostEntry *last = nullptr;
    HRESULT Invoke(const BrowserHostEntry *entry, int, ScriptParams *, ScriptValue *result) override
    {
        calls++;
        last = entry;
        if (result)
            result->setInt(7);
        return answer;
    }
};

/* A host set up as a window's: the bridge under "qbsrv" on the host's own
 * external object and as the script global "xze". */
struct Window {
    VoRef<BrowserHost> host;
    VoRef<BrowserHostExternal> bridge;
    bridgetest::Handler handler;

    Window()
    {
        EXPECT_EQ(BrowserHost__new(host.out()), 0);
        EXPECT_EQ(BrowserHostExternal__new(bridge.out()), 0);
        for (int i = 0; i < bridgetest::kMethodCount; i++)
            EXPECT_EQ(bridge->addMethod(bridgetest::kMethods[i], &handler), 0);
        EXPECT_EQ(host->addExternalObject("qbsrv", bridge.get()), 0);
        EXPECT_EQ(host->addScriptGlobal("xze", bridge.get()), 0);
        handler.host = host.get();
    }
    /* Runs one request as the UI server would; the reply. */
    std::string run(const std::string &json)
    {
        BridgeRequest r;
        if (bridgewire__parseRequest(json.data(), json.size(), &r) < 0)
            return "unparsable: " + json;
        std::string reply;
        uibridge__execute(host.get(), r, &reply);
        return reply;
    }
    std::string names(int doc, int target, const char *name)
    {
        return run("{\"op\":\"names\",\"doc\":" + std::to_string(doc) + ",\"target\":" +
                   std::to_string(target) + ",\"names\":[\"" + name + "\"]}");
    }
    std::string get(int doc, int target, const char *name)
    {
        return run("{\"op\":\"get\",\"doc\":" + std::to_string(doc) + ",\"target\":" +
                   std::to_string(target) + ",\"name\":\"" + name + "\"}");
    }
    std::string release(int doc, const std::string &pairs)
    {
        return run("{\"op\":\"release\",\"doc\":" + std::to_string(doc) + ",\"handles\":" +
                   pairs + "}");
    }
    std::string invoke(int doc, int target, int id, int flags, const std::string &args = "[]")
    {
        return run("{\"op\":\"invoke\",\"doc\":" + std::to_string(doc) + ",\"target\":" +
                   std::to_string(target) + ",\"id\":" + std::to_string(id) +
                   ",\"flags\":" + std::to_string(flags) + ",\"args\":" + args + "}");
    }
    /* The bridge method's DISPID (1-based in kMethods order). */
    static int method(const char *name)
    {
        for (int i = 0; i < bridgetest::kMethodCount; i++)
            if (std::string(bridgetest::kMethods[i]) == name)
                return i + 1;
        return -1;
    }
};

std::string code(HRESULT hr)
{
    return "{\"ok\":false,\"code\":" + std::to_string(hr) + "}";
}

TEST(BrowserHostExternal, NamesAreNumberedInOrderFirstNameOnlyExactCase)
{
    LogCapture logs;
    VoRef<BrowserHostExternal> ext;
    ASSERT_EQ(BrowserHostExternal__new(ext.out()), 0);
    VoRef<BrowserHostExternal> child;
    ASSERT_EQ(BrowserHostExternal__new(child.out()), 0);
    RecordingMethod m;
    ASSERT_EQ(ext->addObject("child", child.get()), 0);
    ASSERT_EQ(ext->addString("title", "Quillbox"), 0);
    ASSERT_EQ(ext->addMethod("run", &m), 0);
    EXPECT_EQ(ext->addMethod("", &m), BRERR_INVAL);
    EXPECT_EQ(ext->addObject("x", nullptr), BRERR_INVAL);

    const char *order[] = {"child", "title", "run"};
    for (int i = 0; i < 3; i++) {
        DISPID id = -100;
        EXPECT_EQ(ext->GetIDsOfNames(&order[i], 1, &id), S_OK) << order[i];
        EXPECT_EQ(id, i + 1) << order[i];
    }
    /* Two names: only the first is resolved, the second slot is left. */
    const char *two[] = {"run", "title"};
    DISPID ids[2] = {-100, -100};
    EXPECT_EQ(ext->GetIDsOfNames(two, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], -100);
    EXPECT_TRUE(logs.contains("BREXTER|17|GetIDsOfNames 2 called..."));
    EXPECT_TRUE(logs.contains("BREXTER|17|  [1] title"));

    for (const char *bad : {"Run", "RUN", "ru", "runs", "nothing"}) {
        DISPID id = -100;
        EXPECT_EQ(ext->GetIDsOfNames(&bad, 1, &id), DISP_E_UNKNOWNNAME) << bad;
        EXPECT_EQ(id, -100);
    }

    /* Removing keeps the other numbers; a removed name is unknown. */
    EXPECT_EQ(ext->remove("title"), 0);
    EXPECT_EQ(ext->remove("title"), BRERR_NOENT);
    const char *run = "run", *title = "title";
    DISPID id;
    EXPECT_EQ(ext->GetIDsOfNames(&run, 1, &id), S_OK);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(ext->GetIDsOfNames(&title, 1, &id), DISP_E_UNKNOWNNAME);
    ASSERT_EQ(ext->addString("later", "x"), 0);
    const char *later = "later";
    EXPECT_EQ(ext->GetIDsOfNames(&later, 1, &id), S_OK);
    EXPECT_EQ(id, 4);
}

TEST(BrowserHostExternal, InvokeByKindAndFlags)
{
    VoRef<BrowserHostExternal> ext, child;
    ASSERT_EQ(BrowserHostExternal__new(ext.out()), 0);
    ASSERT_EQ(BrowserHostExternal__new(child.out()), 0);
    RecordingMethod m;
    m.answer = DISP_E_BADPARAMCOUNT; /* what the handler says is what the page gets */
    ASSERT_EQ(ext->addObject("child", child.get()), 0); /* 1 */
    ASSERT_EQ(ext->addString("title", "Quillbox"), 0);  /* 2 */
    ASSERT_EQ(ext->addMethod("run", &m), 0);            /* 3 */

    const int GET = DISPATCH_PROPERTYGET, PUT = DISPATCH_PROPERTYPUT, CALL = DISPATCH_METHOD;
    struct Row {
        DISPID id;
        int flags;
        bool slot;
        HRESULT expect;
        int type;     /* of the result */
        int handler;  /* calls of the method's handler */
    } rows[] = {
        {1, GET, true, S_OK, VT_DISPATCH, 0},
        {1, GET, false, E_FAIL, VT_EMPTY, 0},
        {1, CALL, true, E_FAIL, VT_EMPTY, 0},
        {1, PUT, true, E_FAIL, VT_EMPTY, 0},
        {2, GET, true, S_OK, VT_BSTR, 0},
        {2, GET, false, E_FAIL, VT_EMPTY, 0},
        {2, CALL, true, E_FAIL, VT_EMPTY, 0},
        {2, PUT, true, E_FAIL, VT_EMPTY, 0},
        {3, CALL, true, DISP_E_BADPARAMCOUNT, VT_INT, 1},
        {3, CALL | GET, true, DISP_E_BADPARAMCOUNT, VT_INT, 1},
        {3, CALL, false, DISP_E_BADPARAMCOUNT, VT_EMPTY, 1},
        {3, GET, true, E_FAIL, VT_EMPTY, 0},
        {3, PUT, true, E_FAIL, VT_EMPTY, 0},
        {DISPID_VALUE, GET, true, E_FAIL, VT_EMPTY, 0},
        {DISPID_VALUE, CALL, true, E_FAIL, VT_EMPTY, 0},
        {4, GET, true, E_FAIL, VT_EMPTY, 0},
        {-3, CALL, true, E_FAIL, VT_EMPTY, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("id " + std::to_string(r.id) + " flags " + std::to_string(r.flags) +
                     (r.slot ? " with" : " without") + " result");
        m.calls = 0;
        ScriptValue result;
        EXPECT_EQ(ext->Invoke(r.id, r.flags, nullptr, r.slot ? &result : nullptr), r.expect);
        EXPECT_EQ(result.type(), r.type);
        EXPECT_EQ(m.calls, r.handler);
    }
    ScriptValue v;
    ASSERT_EQ(ext->Invoke(1, GET, nullptr, &v), S_OK);
    EXPECT_EQ(v.dispatchValue(), static_cast<IScriptDispatch *>(child.get()));
    ASSERT_EQ(ext->Invoke(2, GET, nullptr, &v), S_OK);
    EXPECT_EQ(v.stringValue(), "Quillbox");
    ASSERT_EQ(ext->Invoke(3, CALL, nullptr, &v), DISP_E_BADPARAMCOUNT);
    ASSERT_NE(m.last, nullptr);
    EXPECT_EQ(m.last->name, "run");
    EXPECT_EQ(m.last->dispid, 3);
}

TEST(BrowserHostExternal, InvokeLogLine)
{
    LogCapture logs;
    VoRef<BrowserHostExternal> ext;
    ASSERT_EQ(BrowserHostExternal__new(ext.out()), 0);
    RecordingMethod m;
    ASSERT_EQ(ext->addMethod("run", &m), 0);
    ext->Invoke(1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, nullptr, nullptr);
    EXPECT_TRUE(logs.contains(
        "BREXTER|17|Invoke 1 [0x3 - METHOD PROPERTYGET ] (-1 args) (-1 named args) -> (nil)"));
}

TEST(BrowserHost, CreateJSEntityMakesArraysAndObjects)
{
    LogCapture logs;
    VoRef<BrowserHost> host;
    ASSERT_EQ(BrowserHost__new(host.out()), 0);

    VoRef<IScriptDispatchEx> array;
    ASSERT_EQ(host->createJSArray(array.out()), S_OK);
    ASSERT_TRUE(array);
    /* Filled as the bridge fills its lists: ensure "0", "1", put each. */
    for (int i = 0; i < 2; i++) {
        ScriptValue v;
        v.setInt(10 + i);
        ASSERT_EQ(bridgetest::Handler::put(array.get(), std::to_string(i).c_str(), v), S_OK);
    }
    DISPID id;
    ScriptValue length;
    ASSERT_EQ(array->GetDispID("length", 0, &id), S_OK);
    ASSERT_EQ(array->InvokeEx(id, DISPATCH_PROPERTYGET, nullptr, &length), S_OK);
    ASSERT_EQ(length.type(), VT_INT);
    EXPECT_EQ(length.intValue(), 2);
    ScriptValue second;
    ASSERT_EQ(array->GetDispID("1", 0, &id), S_OK);
    ASSERT_EQ(array->InvokeEx(id, DISPATCH_PROPERTYGET, nullptr, &second), S_OK);
    EXPECT_EQ(second.intValue(), 11);
    EXPECT_EQ(array->GetDispID("2", 0, &id), DISP_E_UNKNOWNNAME);

    VoRef<IScriptDispatchEx> object;
    ASSERT_EQ(host->createJSObject(object.out()), S_OK);
    ScriptEntity *e = ScriptEntity__from(object.get());
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->isArray());
    EXPECT_EQ(object->GetDispID("length", 0, &id), DISP_E_UNKNOWNNAME);
    /* Two entities are two objects. */
    VoRef<IScriptDispatchEx> again;
    ASSERT_EQ(host->createJSArray(again.out()), S_OK);
    EXPECT_NE(again.get(), array.get());

    VoRef<IScriptDispatchEx> none;
    EXPECT_EQ(host->createJSEntity(none.out(), "Map"), DISP_E_UNKNOWNNAME);
    EXPECT_FALSE(none);
    EXPECT_TRUE(logs.contains("BHOST|2|createJSEntity: No type named 'Map' found!"));
}

TEST(BrowserHost, BridgeReachesTheSameMethodThroughBothNames)
{
    Window w;
    /* The page opens its document and gets the global "xze" as a handle, and
     * after the globals the host's event face. */
    EXPECT_EQ(w.run("{\"op\":\"open\"}"), "{\"ok\":true,\"doc\":1,\"globals\":{\"xze\":{\"$h\":1},"
              "\"callMyFunction\":{\"$h\":2}}}");
    /* window.external.qbsrv: the child object of handle 0, the same handle. */
    EXPECT_EQ(w.names(1, 0, "qbsrv"), "{\"ok\":true,\"ids\":[1]}");
    EXPECT_EQ(w.invoke(1, 0, 1, DISPATCH_PROPERTYGET), "{\"ok\":true,\"value\":{\"$h\":1}}");
    /* window.external.qbsrv() fails: the entry is an object. */
    EXPECT_EQ(w.invoke(1, 0, 1, DISPATCH_METHOD), code(E_FAIL));
    EXPECT_EQ(w.invoke(1, 1, 0, DISPATCH_METHOD), code(E_FAIL));

    int ping = Window::method("ping");
    EXPECT_EQ(w.names(1, 1, "ping"), "{\"ok\":true,\"ids\":[" + std::to_string(ping) + "]}");
    EXPECT_EQ(w.invoke(1, 1, ping, DISPATCH_METHOD), "{\"ok\":true}");
    /* Reading a method as a property fails without running it. */
    EXPECT_EQ(w.invoke(1, 1, ping, DISPATCH_PROPERTYGET), code(E_FAIL));
    EXPECT_EQ(w.names(1, 1, "Ping"), code(DISP_E_UNKNOWNNAME));
    EXPECT_EQ(w.names(1, 0, "xze"), code(DISP_E_UNKNOWNNAME));

    /* The global itself, without the handle: the same entry. */
    ScriptValue none;
    IScriptDispatch *xze = w.host->scriptGlobals().at(0).object.get();
    ASSERT_EQ(xze->Invoke(ping, DISPATCH_METHOD, nullptr, &none), S_OK);
    auto calls = w.handler.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "ping");
    EXPECT_EQ(calls[0].entry, calls[1].entry);
}

TEST(BrowserHost, BridgeValuesBothWays)
{
    Window w;
    ASSERT_NE(w.run("{\"op\":\"open\"}").find("\"doc\":1,"), std::string::npos);
    auto call = [&](const char *name, const std::string &args = "[]") {
        return w.invoke(1, 1, Window::method(name), DISPATCH_METHOD, args);
    };
    EXPECT_EQ(call("getNumber"), "{\"ok\":true,\"value\":42}");
    EXPECT_EQ(call("getDouble"), "{\"ok\":true,\"value\":2.5}");
    EXPECT_EQ(call("getString"), "{\"ok\":true,\"value\":\"h\xc3\xa9llo \\\"q\\\"\\n\"}");
    EXPECT_EQ(call("getTrue"), "{\"ok\":true,\"value\":true}");
    EXPECT_EQ(call("getNull"), "{\"ok\":true,\"value\":null}");
    EXPECT_EQ(call("getNothing"), "{\"ok\":true}");
    EXPECT_EQ(call("getArray"), "{\"ok\":true,\"value\":[1,\"two\",[3]]}");
    EXPECT_EQ(call("getObject"), "{\"ok\":true,\"value\":{\"$o\":{\"a\":1,\"b\":\"x\"}}}");
    /* An array argument is read through "length" and "0", "1", ... */
    EXPECT_EQ(call("sum", "[[1,2,39]]"), "{\"ok\":true,\"value\":42}");
    EXPECT_EQ(call("sum", "[[]]"), "{\"ok\":true,\"value\":0}");
    EXPECT_EQ(call("sum", "[]"), code(DISP_E_BADPARAMCOUNT));
    EXPECT_EQ(call("sum", "[\"1,2\"]"), code(DISP_E_TYPEMISMATCH));
    /* What the page passes comes back as it was. */
    EXPECT_EQ(call("echo", "[{\"$o\":{\"a\":[1,\"b\",-2.25e3],\"c\":null,\"d\":false}}]"),
              "{\"ok\":true,\"value\":{\"$o\":{\"a\":[1,\"b\",-2250],\"c\":null,\"d\":false}}}");
    EXPECT_EQ(call("echo", "[{\"$u\":0}]"), "{\"ok\":true}");
    EXPECT_EQ(call("echo", "[{\"$h\":1}]"), "{\"ok\":true,\"value\":{\"$h\":1}}");
    EXPECT_EQ(call("echo", "[{\"$h\":9}]"), code(E_HANDLE));
    /* An object that is no entity goes by handle; its properties by name. */
    EXPECT_EQ(call("getChild"), "{\"ok\":true,\"value\":{\"$h\":3}}");
    EXPECT_EQ(call("getChild"), "{\"ok\":true,\"value\":{\"$h\":4}}"); /* a new object each time */
    EXPECT_EQ(w.names(1, 3, "name"), "{\"ok\":true,\"ids\":[1000]}");
    EXPECT_EQ(w.invoke(1, 3, 1000, DISPATCH_PROPERTYGET),
              "{\"ok\":true,\"value\":\"child-object\"}");
}

/* A page's first read of a member: the name and the read in one request,
 * whose reply has the name's number once it resolved, so that the page
 * later reads or calls it by the number. */
TEST(BrowserHost, BridgeReadsAMemberByNameInOneRequest)
{
    Window w;
    w.run("{\"op\":\"open\"}");
    std::string ping = std::to_string(Window::method("ping"));
    std::string getChild = std::to_string(Window::method("getChild"));
    const struct {
        int doc, target;
        const char *name;
        std::string reply;
    } cases[] = {
        {1, 0, "qbsrv", "{\"id\":1,\"ok\":true,\"value\":{\"$h\":1}}"},
        /* A method read as a property: not run, its number beside E_FAIL. */
        {1, 1, "ping", "{\"id\":" + ping + ",\"ok\":false,\"code\":" + std::to_string(E_FAIL) + "}"},
        {1, 1, "getChild", "{\"id\":" + getChild + ",\"ok\":false,\"code\":" + std::to_string(E_FAIL) + "}"},
        /* A name the object lacks, an unknown handle, a document not open:
         * no number. */
        {1, 1, "Ping", code(DISP_E_UNKNOWNNAME)},
        {1, 0, "xze", code(DISP_E_UNKNOWNNAME)},
        {1, 9, "ping", code(E_HANDLE)},
        {2, 1, "ping", code(E_HANDLE)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(w.get(c.doc, c.target, c.name), c.reply) << c.name;
    EXPECT_TRUE(w.handler.calls().empty());

    /* The number it gave calls the method; an object's own members read
     * the same way. */
    EXPECT_EQ(w.invoke(1, 1, Window::method("getChild"), DISPATCH_METHOD),
              "{\"ok\":true,\"value\":{\"$h\":3}}");
    EXPECT_EQ(w.get(1, 3, "name"), "{\"id\":1000,\"ok\":true,\"value\":\"child-object\"}");
    EXPECT_EQ(w.get(1, 3, "nothing"), code(DISP_E_UNKNOWNNAME));
}

TEST(BrowserHost, DocumentsReleaseTheirHandles)
{
    Window w;
    w.run("{\"op\":\"open\"}");
    int getChild = Window::method("getChild");
    EXPECT_EQ(w.invoke(1, 1, getChild, DISPATCH_METHOD), "{\"ok\":true,\"value\":{\"$h\":3}}");
    EXPECT_EQ(w.host->documents().handleCount(1), 3);

    /* The page closes on unload: its handles are gone. */
    EXPECT_EQ(w.run("{\"op\":\"close\",\"doc\":1}"), "{\"ok\":true}");
    EXPECT_EQ(w.invoke(1, 3, 1000, DISPATCH_PROPERTYGET), code(E_HANDLE));
    EXPECT_EQ(w.run("{\"op\":\"close\",\"doc\":1}"), code(E_HANDLE));

    /* Without a close (a crashed page), the next load releases the older
     * documents and keeps the one that loaded. */
    w.run("{\"op\":\"open\"}");
    w.run("{\"op\":\"open\"}");
    ASSERT_EQ(w.host->documents().count(), 2);
    w.host->onBrowserEvent(BROWSERHOST_EVENT_LOADED, "http://127.0.0.1:1/s/1/test.html");
    EXPECT_EQ(w.host->documents().count(), 1);
    EXPECT_FALSE(w.host->documents().isOpen(2));
    EXPECT_TRUE(w.host->documents().isOpen(3));
    EXPECT_EQ(w.names(3, 1, "ping"), "{\"ok\":true,\"ids\":[12]}");
    EXPECT_EQ(w.names(2, 1, "ping"), code(E_HANDLE));
}

/* A handle counts the replies that named it and goes once the page gave
 * them all back; its number is never given again, and a page that takes a
 * new object on every refresh holds only those it has not given back. */
TEST(BrowserHost, HandlesGoWhenThePageGivesBackEveryReplyThatNamedThem)
{
    Window w;
    w.run("{\"op\":\"open\"}");
    const int getChild = Window::method("getChild"), echo = Window::method("echo");
    const std::string ok = "{\"ok\":true}", child = "{\"ok\":true,\"value\":\"child-object\"}";
    EXPECT_EQ(w.invoke(1, 1, getChild, DISPATCH_METHOD), "{\"ok\":true,\"value\":{\"$h\":3}}");
    /* Named by a second reply: two to give back. */
    EXPECT_EQ(w.invoke(1, 1, echo, DISPATCH_METHOD, "[{\"$h\":3}]"),
              "{\"ok\":true,\"value\":{\"$h\":3}}");
    EXPECT_EQ(w.release(1, "[[3,1]]"), ok);
    EXPECT_EQ(w.invoke(1, 3, 1000, DISPATCH_PROPERTYGET), child);
    /* More than is left, or a handle the page does not hold: nothing changes. */
    EXPECT_EQ(w.release(1, "[[3,2]]"), code(E_INVALIDARG));
    EXPECT_EQ(w.release(1, "[[99,1]]"), code(E_INVALIDARG));
    EXPECT_EQ(w.invoke(1, 3, 1000, DISPATCH_PROPERTYGET), child);
    EXPECT_EQ(w.release(1, "[[3,1]]"), ok);
    EXPECT_EQ(w.invoke(1, 3, 1000, DISPATCH_PROPERTYGET), code(E_HANDLE));
    EXPECT_EQ(w.release(1, "[[3,1]]"), code(E_INVALIDARG));
    EXPECT_EQ(w.host->documents().handleCount(1), 2); /* the globals */

    /* A new object takes a new number; the pairs of one request each on
     * their own. */
    EXPECT_EQ(w.invoke(1, 1, getChild, DISPATCH_METHOD), "{\"ok\":true,\"value\":{\"$h\":4}}");
    EXPECT_EQ(w.invoke(1, 1, getChild, DISPATCH_METHOD), "{\"ok\":true,\"value\":{\"$h\":5}}");
    EXPECT_EQ(w.release(1, "[[4,1],[3,1],[5,1]]"), code(E_INVALIDARG));
    EXPECT_EQ(w.host->documents().handleCount(1), 2);
    EXPECT_EQ(w.release(2, "[[1,1]]"), code(E_HANDLE));

    /* Hours of refreshes: many times the bound of live handles, each
     * object given back after its use. */
    for (int i = 0; i < 3 * UIBRIDGE_HANDLES_MAX; i++) {
        std::string r = w.invoke(1, 1, getChild, DISPATCH_METHOD);
        ASSERT_EQ(r, "{\"ok\":true,\"value\":{\"$h\":" + std::to_string(6 + i) + "}}");
        ASSERT_EQ(w.release(1, "[[" + std::to_string(6 + i) + ",1]]"), ok);
    }
    EXPECT_EQ(w.host->documents().handleCount(1), 2);
    /* The globals were never given back: still there. */
    EXPECT_EQ(w.invoke(1, 1, Window::method("getNumber"), DISPATCH_METHOD),
              "{\"ok\":true,\"value\":42}");
}

/* An object with a snapshot goes with its plain properties as they are
 * when the reply is made; past UIBRIDGE_SNAPSHOTS_MAX of reply the further
 * handles go without. */
TEST(BrowserHost, ARecordGoesWithItsPlainPropertiesWhileTheReplyIsShort)
{
    Window w;
    w.run("{\"op\":\"open\"}");
    w.handler.records.name = "r\xc3\xa9 \"1\"";
    EXPECT_EQ(w.invoke(1, 1, Window::method("getRecord"), DISPATCH_METHOD),
              "{\"ok\":true,\"value\":{\"$h\":3,\"$p\":{\"name\":\"r\xc3\xa9 \\\"1\\\"\","
              "\"size\":7,\"none\":null}}}");
    EXPECT_EQ(w.handler.records.reads, 0);
    /* Its other members by request; an object without a snapshot as before. */
    EXPECT_EQ(w.get(1, 3, "child"), "{\"id\":4,\"ok\":true,\"value\":{\"$h\":4}}");
    EXPECT_EQ(w.get(1, 3, "size"), "{\"id\":2,\"ok\":true,\"value\":7}");
    EXPECT_EQ(w.handler.records.reads, 2);

    const size_t nameSize = 64 << 10;
    const int count = 40; /* well past the bound */
    w.handler.records.name.assign(nameSize, 'n');
    std::string r = w.invoke(1, 1, Window::method("getRecords"), DISPATCH_METHOD,
                             "[" + std::to_string(count) + "]");
    auto occurrences = [&](const std::string &what) {
        int n = 0;
        for (size_t at = r.find(what); at != std::string::npos; at = r.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(occurrences("\"$h\":"), count);
    EXPECT_GE(occurrences("\"$p\":"), 1);
    EXPECT_LT(occurrences("\"$p\":"), count);
    EXPECT_LT(r.size(), (size_t)UIBRIDGE_SNAPSHOTS_MAX + nameSize + 64 * count);
}

/* Answers the value it holds. */
struct ValueMethod final : IBrowserHostNameMethod {
    ScriptValue value;
    HRESULT Invoke(const BrowserHostEntry *, int, ScriptParams *, ScriptValue *result) override
    {
        if (result)
            *result = value;
        return S_OK;
    }
};

TEST(BrowserHost, AnEntityHoldingItselfIsRefusedNotFollowed)
{
    VoRef<BrowserHost> host;
    ASSERT_EQ(BrowserHost__new(host.out()), 0);
    ValueMethod loop;
    ASSERT_EQ(host->external()->addMethod("loop", &loop), 0);
    VoRef<IScriptDispatchEx> array;
    ASSERT_EQ(host->createJSArray(array.out()), S_OK);
    ScriptValue self;
    self.setDispatch(array.get());
    ASSERT_EQ(bridgetest::Handler::put(array.get(), "0", self), S_OK);
    loop.value = self;

    BridgeRequest open, call;
    call.op = BridgeRequest::INVOKE;
    call.doc = 1;
    call.target = 0;
    call.id = 1;
    call.flags = DISPATCH_METHOD;
    std::string reply;
    uibridge__execute(host.get(), open, &reply);
    uibridge__execute(host.get(), call, &reply);
    EXPECT_EQ(reply, code(E_FAIL));

    /* Break the cycle so the test leaks nothing. */
    loop.value.clear();
    self.clear();
    EXPECT_EQ(ScriptEntity__from(array.get())->put("0", ScriptValue()), S_OK);
}

} // namespace
