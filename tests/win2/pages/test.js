/* The bridge test page's script: calls the test object's methods through
 * window.xze as soon as the page runs and keeps what each call gave (or
 * the code it threw) in window.bridgeResults, in call order. */
(function () {
    'use strict';
    var results = [];
    function record(name, call) {
        try {
            var value = call();
            results.push([name, value === undefined ? 'undefined' : value]);
        } catch (e) {
            results.push([name, 'threw', e.code === undefined ? String(e) : e.code]);
        }
    }
    var x = window.xze;
    record('number', function () { return x.getNumber(); });
    record('double', function () { return x.getDouble(); });
    record('string', function () { return x.getString(); });
    record('true', function () { return x.getTrue(); });
    record('null', function () { return x.getNull(); });
    record('empty', function () { return x.getNothing(); });
    record('array', function () { return x.getArray(); });
    record('object', function () { return x.getObject(); });
    record('sum', function () { return x.sum([1, 2, 39]); });
    record('echo', function () { return x.echo({ a: [1, 'b'], c: null }); });
    record('child', function () { return x.getChild().name; });
    record('unknown', function () { return x.noSuchMethod(); });
    record('badcount', function () { return x.sum(); });
    record('external', function () { return window.external.qbsrv.getNumber(); });
    record('callchild', function () { return window.external.qbsrv(); });
    window.bridgeResults = results;
})();
