/* The pages' shared library, `XZE`: the application's bridge, the
 * service calls, texts and DOM building.
 *
 * The bridge is `window.xze`, else `window.external.qbsrv`. Without either
 * (a page opened in an ordinary browser) the pages run in debug mode: a
 * banner says so, the service address comes from the page's query
 * ("?svc=URL") or the setting "main.debug.svcurl", and a small stand-in of
 * the bridge keeps the session token in this tab's session storage until
 * sign-out. Nothing secret is built in.
 *
 * Service calls: POST to the service address + "json/" + the method, a
 * body "<soapenv:Envelope><soapenv:Body><METHOD>" with one element per
 * argument (values XML-escaped) and "valtoken" added for every method but
 * sign-in and account creation, then "</METHOD></soapenv:Body>
 * </soapenv:Envelope>". The reply is JSON (JSON.parse only); a member
 * "VO-EXCEPTION" is the call's fault. A call that carried the session token
 * and was refused as not allowed, for an unknown user or an invalid token
 * failed because the session ended (kind "session"): only sign-in and
 * account creation, which carry a typed password, fail for a wrong one.
 * Every call carries the session token
 * or a password, so every call goes to the application's secure service
 * address (the bridge's getSecureServiceURL: https); the pages make no
 * address of their own. In debug mode there is no application to ask, and
 * the address the query or setting names is used as given.
 *
 * Service and user text reaches the page only as text nodes (XZE.el,
 * textContent): never as markup. */
var XZE = (function () {
    'use strict';

    var TEXTS = window.XZEL || {};
    var NO_TOKEN_METHODS = { loginUser: 1, createUser: 1 };
    /* Faults that refuse the session token of a call that carries one:
     * not authorised, no such user, invalid token. */
    var SESSION_FAULTS = { 606: 1, 800: 1, 826: 1 };
    var NAME_RE = /^[A-Za-z_][A-Za-z0-9_.\-]{0,63}$/;
    /* Characters XML 1.0 cannot carry at all. */
    var BAD_XML_RE = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/;
    var MAX_REPLY = 8 * 1024 * 1024;

    /* Texts ---------------------------------------------------------------- */

    /* The text of `key` with "{0}", "{1}" ... replaced by the arguments. */
    function t(key) {
        var s = Object.prototype.hasOwnProperty.call(TEXTS, key) ? String(TEXTS[key]) : key;
        var args = Array.prototype.slice.call(arguments, 1);
        return s.replace(/\{(\d)\}/g, function (m, i) {
            return args[i] === undefined ? m : String(args[i]);
        });
    }

    /* The text of a count: `key` + "." + the language's plural category of
     * `n` ("one", "two", ...) where the table has that form, else `key`
     * (the "other" form); the arguments as t's. */
    function tn(key, n) {
        var form = key;
        try {
            var category = new Intl.PluralRules(setting('main.locale', 'en')).select(n);
            if (category !== 'other' && Object.prototype.hasOwnProperty.call(TEXTS, key + '.' + category))
                form = key + '.' + category;
        } catch (e) { /* no plural rules: the "other" form */ }
        return t.apply(null, [form].concat(Array.prototype.slice.call(arguments, 2)));
    }

    function setting(key, fallback) {
        var v = TEXTS[key];
        return v === undefined || v === '' ? fallback : String(v);
    }

    /* DOM ------------------------------------------------------------------ */

    function $(id) {
        return document.getElementById(id);
    }

    /* A new element: attrs sets attributes ("text" sets its text, "on" an
     * object of event handlers), kids are nodes or texts (as text nodes). */
    function el(tag, attrs, kids) {
        var e = document.createElement(tag);
        Object.keys(attrs || {}).forEach(function (k) {
            var v = attrs[k];
            if (v === undefined || v === null || v === false)
                return;
            if (k === 'text')
                e.textContent = String(v);
            else if (k === 'on')
                Object.keys(v).forEach(function (ev) { e.addEventListener(ev, v[ev]); });
            else
                e.setAttribute(k, v === true ? '' : String(v));
        });
        (kids || []).forEach(function (kid) {
            if (kid === null || kid === undefined)
                return;
            e.appendChild(typeof kid === 'object' ? kid : document.createTextNode(String(kid)));
        });
        return e;
    }

    function clear(node) {
        while (node.firstChild)
            node.removeChild(node.firstChild);
        return node;
    }

    /* Fills every element that has data-t="key" with that text, and
     * data-t-placeholder / data-t-title with the attribute's. */
    function localize(root) {
        var scope = root || document;
        Array.prototype.forEach.call(scope.querySelectorAll('[data-t]'), function (e) {
            e.textContent = t(e.getAttribute('data-t'));
        });
        ['placeholder', 'title', 'aria-label'].forEach(function (a) {
            Array.prototype.forEach.call(scope.querySelectorAll('[data-t-' + a + ']'), function (e) {
                e.setAttribute(a, t(e.getAttribute('data-t-' + a)));
            });
        });
        setDirection();
    }

    /* The page's language and writing direction, from the string table
     * ("main.locale", "main.dir": "rtl" for right-to-left languages). */
    function setDirection() {
        var root = document.documentElement;
        if (!root)
            return;
        root.setAttribute('lang', setting('main.locale', 'en'));
        root.setAttribute('dir', setting('main.dir', 'ltr') === 'rtl' ? 'rtl' : 'ltr');
    }

    /* Values that come through the bridge ------------------------------------ */

    /* A property of a task, source or error record: its text ("" when the
     * record has no such property or the read fails). */
    function prop(obj, name) {
        if (obj === null || obj === undefined)
            return '';
        try {
            var v = obj[name];
            return v === null || v === undefined ? '' : v;
        } catch (e) {
            return '';
        }
    }

    function int(obj, name) {
        var n = parseInt(prop(obj, name), 10);
        return isFinite(n) ? n : 0;
    }

    /* An array-like result of the bridge as an array ([] for null). */
    function list(x) {
        var out = [];
        if (x === null || x === undefined || typeof x === 'string')
            return out;
        var n;
        try {
            n = x.length;
        } catch (e) {
            return out;
        }
        if (typeof n !== 'number' || !(n > 0))
            return out;
        for (var i = 0; i < n && i < 100000; i++)
            out.push(x[i]);
        return out;
    }

    /* The bridge ------------------------------------------------------------ */

    function findBridge() {
        try {
            if (window.xze)
                return window.xze;
        } catch (e) { /* not there */ }
        try {
            var ext = window.external;
            if (ext && ext.qbsrv)
                return ext.qbsrv;
        } catch (e) { /* not there */ }
        return null;
    }

    function queryParam(name) {
        try {
            return new URLSearchParams(location.search).get(name);
        } catch (e) {
            return null;
        }
    }

    /* A page opened with "?follow=1" (the address the program prints when
     * it has no display, opened in the user's own browser) goes on to
     * `page` itself after a sign-in or sign-out: the program moves only its
     * own windows. */
    function follow(page) {
        if (followed())
            location.replace(page + '?follow=1');
    }

    /* Whether the page is in the user's own browser (the address the
     * program prints when it has no display): there the page moves
     * itself, and no dialog of the program can show. */
    function followed() {
        return queryParam('follow') === '1';
    }

    function goTo(page) {
        var q = queryParam('svc');
        location.href = page + (q ? '?svc=' + encodeURIComponent(q) : '');
    }

    function debugServiceURL() {
        var q = queryParam('svc');
        if (q && /^https?:\/\//i.test(q))
            return q;
        return setting('main.debug.svcurl', null);
    }

    /* Debug mode's stand-in of the bridge: no tasks, no drive; the token in
     * this tab's session storage. */
    function debugBridge() {
        var store = window.sessionStorage;
        function get(k) {
            try { return store.getItem(k); } catch (e) { return null; }
        }
        function put(k, v) {
            try {
                if (v === null) store.removeItem(k); else store.setItem(k, v);
            } catch (e) { /* storage refused: the session ends with the page */ }
        }
        function nothing() { return null; }
        return {
            getServiceURL: debugServiceURL,
            getSecureServiceURL: debugServiceURL,
            getValtoken: function () { return get('xze.debug.valtoken'); },
            loginUser: function (token) { put('xze.debug.valtoken', String(token)); goTo('browser.html'); },
            logoutUser: function () { put('xze.debug.valtoken', null); goTo('signin.html'); },
            getSignOutState: function () { return 0; },
            getUserProperty: function (n) { return get('xze.debug.ui.' + n); },
            setUserProperty: function (n, v) { put('xze.debug.ui.' + n, v === null ? null : String(v)); },
            showPreferences: function (x) { if (x === null) goTo('preferences.html'); },
            openBrowserWindowAt: function (url) { window.open(url, '_blank', 'noopener'); },
            getAutoImportTasks: function () { return []; },
            getExportTasks: function () { return []; },
            getAutoImportSources: function () { return []; },
            getTaskErrors: function () { return []; },
            getAvailableDriveLetters: function () { return ''; },
            getDriveInfo: function () {
                return { enabled: false, multidrive: false, showsharedwithme: false, firstdriveletter: 'P' };
            },
            log: function () {},
            addAutoImportFromSource: nothing,
            doAutoImportSourceDialog: nothing,
            doExportDialog: nothing,
            pauseTask: function () { return -1; },
            removeTask: function () { return -1; },
            removeAutoImportSource: function () { return -1; },
            setDriveEnabled: nothing,
            setDriveMulti: nothing,
            setDriveShowShared: nothing,
            setFirstDriveLetter: nothing
        };
    }

    var real = findBridge();
    var bridge = real || debugBridge();

    /* Calls bridge method `name` with the other arguments: its value, or
     * `undefined` after logging when the call threw (the application
     * refused it or does not have the method). */
    function invoke(name) {
        return attempt(name, Array.prototype.slice.call(arguments, 1)).value;
    }

    /* The same, for a call whose failure the page shows: true when the
     * application did it, false when it refused (logged as above). */
    function invokeOk(name) {
        return attempt(name, Array.prototype.slice.call(arguments, 1)).ok;
    }

    function attempt(name, args) {
        try {
            var fn = bridge[name];
            return { ok: true, value: fn.apply(bridge, args) };
        } catch (e) {
            log('bridge call ' + name + ' failed: ' + (e && e.code !== undefined ? e.code : e));
            return { ok: false, value: undefined };
        }
    }

    /* The call of bridge method `name` that waits on the user (a folder
     * dialog), with the other arguments: a promise of its value, or of
     * `undefined` after logging when it failed. The page is not held while
     * the user answers. One such call at a time: another one meanwhile is
     * refused at once (logged, `undefined`), never queued to run after it. */
    var asking = null;
    function ask(name) {
        var args = Array.prototype.slice.call(arguments, 1);
        if (asking !== null) {
            log('bridge call ' + name + ' refused: ' + asking + ' waits on the user');
            return Promise.resolve(undefined);
        }
        asking = name;
        var call = new Promise(function (resolve) {
            var fn = bridge[name];
            resolve(typeof fn.async === 'function' ? fn.async.apply(fn, args) : fn.apply(bridge, args));
        });
        return call.then(function (v) {
            asking = null;
            return v;
        }, function (e) {
            asking = null;
            log('bridge call ' + name + ' failed: ' + (e && e.code !== undefined ? e.code + ' ' + e.message : e));
            return undefined;
        });
    }

    /* A line in the application's log. Never give it tokens or passwords. */
    function log(message) {
        try {
            if (real)
                real.log(String(message));
            else if (window.console)
                window.console.log(String(message));
        } catch (e) { /* nowhere to say it */ }
    }

    function token() {
        var v = invoke('getValtoken');
        return typeof v === 'string' && v !== '' ? v : null;
    }

    /* The application's secure service address (where every call goes,
     * since each carries the token or a password) with a slash at its end,
     * or null. */
    function serviceURL() {
        var v = invoke('getSecureServiceURL');
        if (typeof v !== 'string' || !/^https?:\/\/[^\/]/i.test(v))
            return null;
        return /\/$/.test(v) ? v : v + '/';
    }

    /* Service calls ------------------------------------------------------------ */

    function escapeXML(s) {
        return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    }

    /* The request body of `method` with args ([[name, value], ...]).
     * Throws for a name that is not an element name (a fault of the page)
     * and an Error with kind "badchar" for a value XML cannot carry. */
    function envelope(method, args) {
        if (!NAME_RE.test(method))
            throw new Error('bad method name');
        var parts = ['<soapenv:Envelope><soapenv:Body><', method, '>'];
        var named = {};
        args.forEach(function (a) {
            var name = a[0], value = a[1] === null || a[1] === undefined ? '' : String(a[1]);
            if (!NAME_RE.test(name))
                throw new Error('bad argument name');
            if (BAD_XML_RE.test(value)) {
                var e = new Error('character XML cannot carry');
                e.kind = 'badchar';
                throw e;
            }
            named[name] = 1;
            parts.push('<', name, '>', escapeXML(value), '</', name, '>');
        });
        if (!NO_TOKEN_METHODS[method] && !named.valtoken) {
            var tok = token();
            if (tok !== null)
                parts.push('<valtoken>', escapeXML(tok), '</valtoken>');
        }
        parts.push('</', method, '></soapenv:Body></soapenv:Envelope>');
        return parts.join('');
    }

    /* What a reply means: {result} or {error: {code, kind, message}}. */
    function readReply(status, text) {
        if (typeof text !== 'string' || text.length > MAX_REPLY)
            return { error: { code: status, kind: 'badreply' } };
        var v;
        try {
            v = JSON.parse(text);
        } catch (e) {
            /* Some services write their fault with single quotes. */
            var m = /^\s*\{\s*['"]VO-EXCEPTION['"][^]*?['"]ecode['"]\s*:\s*(-?\d+)/.exec(text);
            if (m)
                return { error: { code: parseInt(m[1], 10), kind: 'service' } };
            return { error: { code: status, kind: 'badreply' } };
        }
        if (v === null || typeof v !== 'object' || Array.isArray(v))
            return { error: { code: status, kind: 'badreply' } };
        if (Object.prototype.hasOwnProperty.call(v, 'VO-EXCEPTION')) {
            var x = v['VO-EXCEPTION'] || {};
            var code = parseInt(x.ecode, 10);
            return { error: { code: isFinite(code) ? code : 500, kind: 'service',
                              message: typeof x.message === 'string' ? x.message : '' } };
        }
        if (status !== 200)
            return { error: { code: status, kind: 'badreply' } };
        return { result: v };
    }

    /* Calls service `method` with args ([[name, value], ...]); done(error,
     * result) runs once, later: error is null or {code, kind: "service",
     * "session", "network", "badreply", "badchar" or "noservice", message}. */
    function call(method, args, done) {
        function fail(error) {
            setTimeout(function () { done(error, null); }, 0);
        }
        var url = serviceURL();
        if (url === null)
            return fail({ code: 0, kind: 'noservice' });
        var body;
        try {
            body = envelope(method, args || []);
        } catch (e) {
            return fail({ code: 0, kind: e.kind || 'badchar' });
        }
        var x = new XMLHttpRequest();
        var finished = false;
        function finish(error, result) {
            if (finished)
                return;
            finished = true;
            done(error, result);
        }
        x.open('POST', url + 'json/' + method, true);
        x.timeout = parseInt(setting('main.call.timeout.ms', '30000'), 10) || 30000;
        x.setRequestHeader('Content-Type', 'text/xml; charset=utf-8');
        x.onload = function () {
            var r = readReply(x.status, x.responseText);
            if (r.error && r.error.kind === 'service' && SESSION_FAULTS[r.error.code] &&
                !NO_TOKEN_METHODS[method])
                r.error.kind = 'session';
            if (r.error)
                log('service call ' + method + ' failed: ' + r.error.kind + ' ' + r.error.code);
            finish(r.error || null, r.result || null);
        };
        x.onerror = x.ontimeout = x.onabort = function () {
            log('service call ' + method + ' failed: network');
            finish({ code: 0, kind: 'network' }, null);
        };
        x.send(body);
    }

    /* The words for an error of `call`. */
    function errorText(error) {
        if (!error)
            return '';
        if (error.kind === 'network')
            return t('err.network');
        if (error.kind === 'badreply')
            return t('err.badreply');
        if (error.kind === 'badchar')
            return t('err.badchar');
        if (error.kind === 'noservice')
            return t('err.noservice');
        if (error.kind === 'session')
            return t('err.826');
        var key = 'err.' + error.code;
        return Object.prototype.hasOwnProperty.call(TEXTS, key) ? t(key) : t('err.generic', error.code);
    }

    /* Product URIs and file URLs ---------------------------------------------- */

    /* {device, service, file} of "xzeqb://DEV:SVC[:FILE]", or null. */
    function parseProductURI(uri) {
        var m = /^xzeqb:\/\/([^:\/]+):([^:\/]+)(?::([^\/]*))?/.exec(String(uri));
        return m ? { device: m[1], service: m[2], file: m[3] || '' } : null;
    }

    function productURI(device, service) {
        return 'xzeqb://' + device + ':' + service;
    }

    /* A file URL as a local path ("file:///home/a%20b" -> "/home/a b"). */
    function fileURLPath(url) {
        var s = String(url);
        var m = /^file:\/\/[^\/]*(\/.*)$/i.exec(s);
        if (!m)
            return s;
        try {
            return decodeURIComponent(m[1]);
        } catch (e) {
            return m[1];
        }
    }

    function baseName(path) {
        var s = String(path).replace(/\/+$/, '');
        var i = s.lastIndexOf('/');
        return i >= 0 && i < s.length - 1 ? s.slice(i + 1) : s;
    }

    /* Page set-up ------------------------------------------------------------ */

    function ready(fn) {
        if (document.readyState === 'loading')
            document.addEventListener('DOMContentLoaded', fn);
        else
            fn();
    }

    /* Before the body is laid out, so a right-to-left page never shows
     * left-to-right first. */
    setDirection();

    ready(function () {
        localize();
        /* A page of its own window says which in its title (data-title). */
        var own = document.body ? document.body.getAttribute('data-title') : null;
        document.title = own ? t(own) + ' \u2014 ' + t('app.title') : t('app.title');
        var banner = $('debug-banner');
        if (banner) {
            banner.textContent = t('app.debugmode');
            banner.hidden = real !== null;
        }
    });

    return {
        debug: real === null,
        t: t,
        tn: tn,
        setting: setting,
        $: $,
        el: el,
        clear: clear,
        localize: localize,
        prop: prop,
        int: int,
        list: list,
        invoke: invoke,
        ask: ask,
        invokeOk: invokeOk,
        log: log,
        token: token,
        serviceURL: serviceURL,
        envelope: envelope,
        readReply: readReply,
        call: call,
        errorText: errorText,
        parseProductURI: parseProductURI,
        productURI: productURI,
        fileURLPath: fileURLPath,
        baseName: baseName,
        queryParam: queryParam,
        follow: follow,
        followed: followed,
        ready: ready
    };
})();
