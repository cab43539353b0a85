/* The preferences page: the drive settings (on or off, one drive per
 * service, a drive of the folders shared with the user, the first drive
 * letter among the free ones) and the pages' own settings, kept by the
 * application as user properties ("1" or "0"). Every change is made at
 * once and read back, so the page shows what the application holds. */
(function () {
    'use strict';

    function status(key) {
        XZE.$('prefs-status').textContent = key ? XZE.t(key) : '';
    }

    function readDrive() {
        var info = XZE.invoke('getDriveInfo');
        var enabled = XZE.prop(info, 'enabled') === true;
        var multi = XZE.prop(info, 'multidrive') === true;
        XZE.$('pref-drive-enabled').checked = enabled;
        XZE.$('pref-drive-multi').checked = multi;
        XZE.$('pref-drive-shared').checked = XZE.prop(info, 'showsharedwithme') === true;
        XZE.$('pref-drive-shared').disabled = !multi;

        var current = String(XZE.prop(info, 'firstdriveletter')).toUpperCase().slice(0, 1);
        var free = XZE.invoke('getAvailableDriveLetters');
        var letters = (typeof free === 'string' ? free : '').toUpperCase().split('').filter(function (c) {
            return c >= 'A' && c <= 'Z';
        });
        if (/^[A-Z]$/.test(current) && letters.indexOf(current) < 0)
            letters.push(current);
        letters.sort();
        var select = XZE.clear(XZE.$('pref-drive-letter'));
        letters.forEach(function (c, i) {
            if (letters.indexOf(c) === i)
                select.appendChild(XZE.el('option', { value: c, text: c + ':' }));
        });
        select.value = current;
        select.disabled = letters.length === 0;
    }

    function readProperties() {
        Array.prototype.forEach.call(document.querySelectorAll('[data-property]'), function (box) {
            var v = XZE.invoke('getUserProperty', box.getAttribute('data-property'));
            if (typeof v !== 'string' || v === '')
                v = box.getAttribute('data-default');
            box.checked = v === '1';
        });
    }

    function driveSetter(id, method) {
        XZE.$(id).addEventListener('change', function (ev) {
            XZE.invoke(method, ev.target.checked ? 1 : 0);
            readDrive();
            status('prefs.saved');
        });
    }

    XZE.ready(function () {
        driveSetter('pref-drive-enabled', 'setDriveEnabled');
        driveSetter('pref-drive-multi', 'setDriveMulti');
        driveSetter('pref-drive-shared', 'setDriveShowShared');
        XZE.$('pref-drive-letter').addEventListener('change', function (ev) {
            var letter = ev.target.value;
            if (/^[A-Z]$/.test(letter))
                XZE.invoke('setFirstDriveLetter', letter);
            readDrive();
            status(XZE.$('pref-drive-letter').value === letter ? 'prefs.saved' : 'prefs.notsaved');
        });
        Array.prototype.forEach.call(document.querySelectorAll('[data-property]'), function (box) {
            box.addEventListener('change', function () {
                var name = box.getAttribute('data-property');
                var want = box.checked ? '1' : '0';
                /* A value the store refused is not saved, even when what
                 * it holds happens to be the same. */
                var stored = XZE.invokeOk('setUserProperty', name, want);
                var back = XZE.invoke('getUserProperty', name);
                status(stored && back === want ? 'prefs.saved' : 'prefs.notsaved');
                readProperties();
            });
        });
        XZE.$('prefs-close').addEventListener('click', function () {
            /* In the user's own browser it came in the main page's place. */
            if (XZE.followed())
                location.href = 'browser.html?follow=1';
            else
                XZE.invoke('showPreferences', 'hide');
        });
        readDrive();
        readProperties();
        /* The window is shown again later: read what may have changed. */
        document.addEventListener('visibilitychange', function () {
            if (!document.hidden) {
                readDrive();
                readProperties();
                status('');
            }
        });
    });
})();
