/* The script bridge: every page loads this first, before its own scripts.
 *
 * It gives the page `window.external` (the window's external object, with
 * the application's bridge as `window.external.qbsrv`) and the script
 * globals the application named (`window.xze`, the same bridge), as
 * proxies whose property reads and calls are synchronous requests to the
 * UI server's bridge endpoint: a call returns its value directly, as the
 * pages expect. A method that waits on the user (a dialog) is called
 * through its `async` instead: a request the page does not wait in, and a
 * promise of the value (rejected with the same Error a call would throw),
 * so the page goes on refreshing and taking clicks meanwhile. Names resolve
 * once per object (the first read of a name resolves and reads it in one
 * request); a name the object does not
 * have, or a call that fails, throws an Error whose `code` (and `number`)
 * is the application's result code. The objects the page no longer holds
 * are given back as they are collected, and when the page goes away all
 * of its handles are released (a beacon on pagehide). */
(function () {
    'use strict';

    var DISPATCH_METHOD = 1, DISPATCH_PROPERTYGET = 2, DISPATCH_PROPERTYPUT = 4;
    var E_FAIL = 0x80004005 | 0;
    var parts = location.pathname.split('/');
    /* "/SECRET/WINDOW/page": the bridge of this window. */
    var endpoint = '/' + parts[1] + '/' + parts[2] + '/bridge';
    var doc = 0;
    var RELEASE_MAX = 1024;        /* handles given back in one request (BRIDGEWIRE_RELEASE_MAX) */
    var handleOf = new WeakMap();  /* proxy -> handle */
    var external = null;           /* handle 0's proxy, never given back */
    /* handle -> the life of its proxy: { handle, proxy: a WeakRef, named:
     * the replies that named the handle while this proxy was its }. */
    var lives = new Map();
    /* When the page has dropped a proxy, the replies its life counted are
     * given back ("release"), so the application lets the object go. A
     * reply may name the handle again before this runs: it then gets a new
     * proxy and life, and the application keeps the object for that one. */
    var givenBack = [];            /* [handle, named] pairs not yet sent */
    var collected = new FinalizationRegistry(function (life) {
        if (lives.get(life.handle) === life)
            lives.delete(life.handle);
        givenBack.push([life.handle, life.named]);
        if (givenBack.length === 1)
            setTimeout(sendGivenBack, 0);
    });
    /* An object's snapshot (its plain properties as the reply that named it
     * was made) answers reads until the page sends its next request or its
     * script ends: each starts a new generation, and a snapshot is good in
     * the generation its reply was read in. A read of an object that came
     * with a snapshot changes nothing (the application's promise), so it
     * starts none. */
    var generation = 0, endScheduled = false;

    function BridgeError(message, code) {
        var e = new Error(message);
        e.code = code;
        e.number = code;
        return e;
    }

    function nextGeneration() {
        generation++;
        endScheduled = false;
    }

    /* A reply's snapshots are good until the end of the page's script. */
    function snapshotsRead() {
        if (!endScheduled) {
            endScheduled = true;
            queueMicrotask(nextGeneration);
        }
    }

    /* `reads`: the request reads an object that came with a snapshot. */
    function post(request, reads) {
        if (doc)
            request.doc = doc;
        if (!reads)
            nextGeneration();
        var x = new XMLHttpRequest();
        x.open('POST', endpoint, false);
        x.setRequestHeader('Content-Type', 'application/json');
        x.send(JSON.stringify(request));
        if (x.status !== 200)
            throw BridgeError('bridge: the application answered HTTP ' + x.status, E_FAIL);
        var reply = JSON.parse(x.responseText);
        reply.$gen = generation;
        return reply;
    }

    /* The same request, answered to a promise: the page is not held. */
    function postLater(request) {
        if (doc)
            request.doc = doc;
        nextGeneration();
        /* Its snapshots are good only if no request went after it. */
        var gen = generation;
        return new Promise(function (resolve, reject) {
            var x = new XMLHttpRequest();
            x.open('POST', endpoint, true);
            x.setRequestHeader('Content-Type', 'application/json');
            x.onload = function () {
                if (x.status !== 200) {
                    reject(BridgeError('bridge: the application answered HTTP ' + x.status, E_FAIL));
                    return;
                }
                try {
                    var reply = JSON.parse(x.responseText);
                    reply.$gen = gen;
                    resolve(reply);
                } catch (e) {
                    reject(BridgeError('bridge: the application answered no JSON', E_FAIL));
                }
            };
            x.onerror = x.onabort = function () {
                reject(BridgeError('bridge: the application did not answer', E_FAIL));
            };
            x.send(JSON.stringify(request));
        });
    }

    function hex(code) {
        return '0x' + (code >>> 0).toString(16);
    }

    function encode(v) {
        if (v === undefined)
            return { $u: 0 };
        if (v === null || typeof v === 'boolean' || typeof v === 'string')
            return v;
        if (typeof v === 'number') {
            if (!isFinite(v))
                throw new TypeError('bridge: a number that is not finite cannot be passed');
            return v;
        }
        if (handleOf.has(v))
            return { $h: handleOf.get(v) };
        if (Array.isArray(v))
            return v.map(encode);
        if (typeof v === 'object') {
            var o = {};
            Object.keys(v).forEach(function (k) { o[k] = encode(v[k]); });
            return { $o: o };
        }
        throw new TypeError('bridge: a ' + typeof v + ' cannot be passed');
    }

    /* A reply's value; `gen` the generation the reply was read in. */
    function decode(v, gen) {
        if (v === null || typeof v !== 'object')
            return v;
        if (Array.isArray(v))
            return v.map(function (item) { return decode(item, gen); });
        if ('$h' in v)
            return proxyFor(v.$h, true, gen === generation && v.$p ? v.$p : null);
        if ('$u' in v)
            return undefined;
        var o = {};
        Object.keys(v.$o).forEach(function (k) { o[k] = decode(v.$o[k], gen); });
        return o;
    }

    function takeSnapshot(life, snapshot) {
        life.snapshot = snapshot;
        life.generation = generation;
        snapshotsRead();
    }

    function sendGivenBack() {
        while (givenBack.length) {
            /* The document may be gone by now: nothing to do then. */
            postLater({ op: 'release', handles: givenBack.splice(0, RELEASE_MAX) })
                .catch(function () {});
        }
    }

    function invoke(handle, id, flags, args, reads) {
        return post({ op: 'invoke', target: handle, id: id, flags: flags, args: args.map(encode) },
                    reads);
    }

    /* The proxy of `handle`; `named` when a reply named it, with the
     * object's `snapshot` when it had one. */
    function proxyFor(handle, named, snapshot) {
        if (handle === 0 && external)
            return external;
        var life = lives.get(handle);
        var known = life && life.proxy.deref();
        if (known) {
            if (named)
                life.named++;
            if (snapshot)
                takeSnapshot(life, snapshot);
            return known;
        }
        var members = new Map(); /* name -> { id, fn } */

        function member(name) {
            var m = members.get(name);
            if (m)
                return m;
            var r = post({ op: 'names', target: handle, names: [name] });
            if (!r.ok)
                throw BridgeError('bridge: no member "' + name + '" (' + hex(r.code) + ')', r.code);
            m = { id: r.ids[0], fn: null };
            members.set(name, m);
            return m;
        }

        var proxy = new Proxy(function () {}, {
            get: function (target, name) {
                /* Not a thenable: an object a promise answers is the
                 * object, never asked for "then". */
                if (typeof name !== 'string' || name === 'then')
                    return undefined;
                if (life && life.snapshot && life.generation === generation &&
                    Object.prototype.hasOwnProperty.call(life.snapshot, name))
                    return life.snapshot[name];
                var m = members.get(name), r, reads = !!(life && life.snapshot);
                if (m && m.fn)
                    return m.fn;
                if (m) {
                    r = invoke(handle, m.id, DISPATCH_PROPERTYGET, [], reads);
                } else {
                    /* The first read of a name: resolved and read in one
                     * request, whose reply has the name's number once it
                     * resolved. */
                    r = post({ op: 'get', target: handle, name: name }, reads);
                    if (r.id === undefined)
                        throw BridgeError('bridge: no member "' + name + '" (' + hex(r.code) + ')', r.code);
                    m = { id: r.id, fn: null };
                    members.set(name, m);
                }
                if (r.ok)
                    return decode(r.value, r.$gen);
                if (r.code !== E_FAIL)
                    throw BridgeError('bridge: reading "' + name + '" failed (' + hex(r.code) + ')', r.code);
                /* Not a property: a method, called from now on without the read. */
                m.fn = function () {
                    /* A method the page keeps keeps its object's handle. */
                    void proxy;
                    var c = invoke(handle, m.id, DISPATCH_METHOD, Array.prototype.slice.call(arguments));
                    if (!c.ok)
                        throw BridgeError('bridge: "' + name + '" failed (' + hex(c.code) + ')', c.code);
                    return decode(c.value, c.$gen);
                };
                m.fn.async = function () {
                    var args = Array.prototype.slice.call(arguments);
                    return Promise.resolve().then(function () {
                        return postLater({ op: 'invoke', target: handle, id: m.id, flags: DISPATCH_METHOD,
                                           args: args.map(encode) });
                    }).then(function (c) {
                        if (!c.ok)
                            throw BridgeError('bridge: "' + name + '" failed (' + hex(c.code) + ')', c.code);
                        return decode(c.value, c.$gen);
                    });
                };
                return m.fn;
            },
            set: function (target, name, value) {
                if (typeof name !== 'string')
                    return false;
                var r = invoke(handle, member(name).id, DISPATCH_PROPERTYPUT, [value]);
                if (!r.ok)
                    throw BridgeError('bridge: writing "' + name + '" failed (' + hex(r.code) + ')', r.code);
                return true;
            },
            apply: function (target, self, args) {
                var r = invoke(handle, 0, DISPATCH_METHOD, args);
                if (!r.ok)
                    throw BridgeError('bridge: the object cannot be called (' + hex(r.code) + ')', r.code);
                return decode(r.value, r.$gen);
            }
        });
        handleOf.set(proxy, handle);
        if (handle === 0) {
            external = proxy;
        } else {
            life = { handle: handle, proxy: new WeakRef(proxy), named: named ? 1 : 0,
                     snapshot: null, generation: 0 };
            lives.set(handle, life);
            collected.register(proxy, life);
            if (snapshot)
                takeSnapshot(life, snapshot);
        }
        return proxy;
    }

    var opened = post({ op: 'open' });
    if (!opened.ok)
        throw BridgeError('bridge: the application refused this page (' + hex(opened.code) + ')', opened.code);
    doc = opened.doc;
    Object.defineProperty(window, 'external', { value: proxyFor(0, false), configurable: true });
    Object.keys(opened.globals).forEach(function (name) {
        Object.defineProperty(window, name, { value: decode(opened.globals[name], opened.$gen), configurable: true });
    });
    /* The application's windows show no context menu (no "Back", no "View
     * source" over our pages). */
    window.addEventListener('contextmenu', function (e) { e.preventDefault(); });
    window.addEventListener('pagehide', function () {
        navigator.sendBeacon(endpoint, JSON.stringify({ op: 'close', doc: doc }));
    });
})();
