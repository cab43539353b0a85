/* The main page: the automatic backups (auto-import tasks) and the copies
 * to this computer (export tasks) with their state, progress and failures,
 * read again from the application every "main.refresh.ms"; making them
 * from a folder (a known source or a new one chosen in the application's
 * folder dialog) and a storage service of the user; pausing, resuming,
 * stopping and removing them; the drive settings; preferences and
 * sign-out. Tasks and folders are read through the bridge, the user's name
 * and storage services from the service. */
(function () {
    'use strict';

    var services = [];          /* [{name, uri}] of the online storage services */
    var servicesState = 'loading';  /* of that list: 'loading', 'listed' or 'failed' */
    var sources = [];           /* [{id, cls, name, uris}] */
    var openErrors = {};        /* task id -> true while its failures are shown */
    var confirming = {};        /* task id -> true while "Remove?" is asked */
    var shown = { auto: null, export: null };  /* what the tables show, to redraw on change only */

    /* The page's error line; one that says the session ended carries the
     * way to sign in again. */
    function showError(text, session) {
        var e = XZE.clear(XZE.$('main-error'));
        e.textContent = text || '';
        if (text && session) {
            e.appendChild(document.createTextNode(' '));
            e.appendChild(XZE.el('button', { type: 'button', id: 'sign-in-again', 'class': 'primary',
                text: XZE.t('main.signin'), on: { click: signOut } }));
        }
        e.hidden = !text;
    }

    function signOut() {
        XZE.invoke('logoutUser');
        XZE.follow('signin.html');
    }

    function pref(name, fallback) {
        var v = XZE.invoke('getUserProperty', name);
        return typeof v === 'string' && v !== '' ? v : fallback;
    }

    /* Services ---------------------------------------------------------------- */

    function asList(v, key) {
        if (Array.isArray(v))
            return v;
        if (v && typeof v === 'object') {
            if (Object.prototype.hasOwnProperty.call(v, key))
                return asList(v[key], key);
            return [v];
        }
        return [];
    }

    function yes(v) {
        return /^[1tTyY]/.test(String(v === undefined || v === null ? '' : v));
    }

    function serviceName(uri) {
        var p = XZE.parseProductURI(uri);
        if (!p)
            return null;
        var key = XZE.productURI(p.device, p.service);
        for (var i = 0; i < services.length; i++)
            if (services[i].uri === key)
                return services[i].name;
        return null;
    }

    function fillSelect(select, items, emptyKey) {
        var keep = select.value;
        XZE.clear(select);
        if (!items.length) {
            select.appendChild(XZE.el('option', { value: '', text: XZE.t(emptyKey) }));
            select.disabled = true;
            return;
        }
        select.disabled = false;
        items.forEach(function (it) {
            select.appendChild(XZE.el('option', { value: it.value, text: it.label }));
        });
        if (items.some(function (it) { return it.value === keep; }))
            select.value = keep;
    }

    /* A storage service in words: its name from the service list, else
     * why there is none to show (never its address). */
    function serviceLabel(uri) {
        var name = serviceName(uri);
        if (name !== null)
            return name;
        return XZE.t(servicesState === 'failed' ? 'dest.unlisted' :
                     servicesState === 'listed' ? 'dest.offline' : 'dest.looking');
    }

    function loadServices() {
        XZE.call('listServices', [], function (error, r) {
            servicesState = error ? 'failed' : 'listed';
            if (error) {
                showError(XZE.errorText(error), error.kind === 'session');
                services = [];
            } else {
                services = asList(r.services, 'service').filter(function (s) {
                    return s && typeof s === 'object' && /^xze:plugfs/.test(String(s.type || '')) &&
                        yes(s.online) && typeof s.deviceid === 'string' && typeof s.serviceid === 'string';
                }).map(function (s) {
                    return { name: String(s.name || s.serviceid), uri: XZE.productURI(s.deviceid, s.serviceid) };
                });
            }
            var items = services.map(function (s) { return { value: s.uri, label: s.name }; });
            fillSelect(XZE.$('auto-dest'), items, 'auto.noservices');
            fillSelect(XZE.$('export-service'), items, 'auto.noservices');
            shown.auto = shown.export = null;   /* destinations now have names */
            refresh();
        });
    }

    function loadUser() {
        XZE.call('getUser', [], function (error, r) {
            if (error && error.kind === 'session')
                showError(XZE.errorText(error), true);
            var u = !error && r && r.user && typeof r.user === 'object' ? r.user : null;
            var name = u ? String(u.screenname || u.email || '') : '';
            XZE.$('user-name').textContent = name ? XZE.t('main.signedin', name) : '';
        });
    }

    /* Sources ----------------------------------------------------------------- */

    function readSources() {
        sources = XZE.list(XZE.invoke('getAutoImportSources')).map(function (s) {
            return { id: String(XZE.prop(s, 'sourceid')), cls: String(XZE.prop(s, 'sourceclass')),
                     name: String(XZE.prop(s, 'name')),
                     uris: XZE.list(XZE.prop(s, 'uris')).map(String) };
        }).filter(function (s) { return s.id !== ''; });
        fillSelect(XZE.$('auto-source'), sources.map(function (s) {
            var label = s.name || (s.uris.length ? XZE.fileURLPath(s.uris[0]) : '');
            if (!label) {
                var k = 'class.' + s.cls;
                label = XZE.t(k) !== k ? XZE.t(k) : s.id;
            }
            return { value: s.id, label: label };
        }), 'auto.nosources');
        XZE.$('auto-remove-source').disabled = !sources.length;
    }

    function sourceByID(id) {
        for (var i = 0; i < sources.length; i++)
            if (sources[i].id === id)
                return sources[i];
        return null;
    }

    /* Tasks ------------------------------------------------------------------- */

    /* What one row shows, read once from the bridge's task record. */
    function readTask(task, kind) {
        var v = {
            id: String(XZE.prop(task, 'taskid')),
            state: String(XZE.prop(task, 'state')) || 'unknown',
            files: XZE.int(task, 'currfileidx'),
            total: XZE.int(task, 'totfiles'),
            current: String(XZE.prop(task, 'currentfile')),
            fileProgress: XZE.int(task, 'currentfileprogress'),
            errors: XZE.int(task, 'errors'),
            skipped: XZE.int(task, 'skipped'),
            timestamp: String(XZE.prop(task, 'timestamp')),
            srcuris: XZE.list(XZE.prop(task, 'srcuris')).map(String),
            desturi: String(XZE.prop(task, 'desturi')),
            stopreason: String(XZE.prop(task, 'stopreason') || ''),
            notsent: XZE.int(task, 'notsent'),
            retryat: parseInt(String(XZE.prop(task, 'retryat') || ''), 10) || 0,
            waitingsince: parseInt(String(XZE.prop(task, 'waitingsince') || ''), 10) || 0
        };
        if (kind === 'auto') {
            var src = sourceByID(String(XZE.prop(task, 'sourceid')));
            v.name = (src && src.name) ||
                (v.srcuris.length ? XZE.baseName(XZE.fileURLPath(v.srcuris[0])) : v.id);
            v.title = v.srcuris.map(XZE.fileURLPath).join('\n');
            v.dest = serviceLabel(v.desturi);
        } else {
            v.name = v.srcuris.map(serviceLabel).join(', ') || v.id;
            v.title = v.name;
            v.dest = XZE.fileURLPath(v.desturi);
        }
        return v;
    }

    /* "Done" only for a run where nothing failed: a run the task stopped
     * says why, one with failed files says so; a run that waits for a
     * service which does not answer says since when. */
    function stateText(v) {
        var state = v.state;
        if (v.stopreason) {
            var why = 'state.stopped.' + v.stopreason;
            return [XZE.t(why) === why ? XZE.t('state.stopped.datafailed') : XZE.t(why)];
        }
        if (v.waitingsince > 0 && (state === 'preparing' || state === 'running'))
            return withTime('state.waiting',
                new Date(v.waitingsince).toLocaleTimeString(XZE.setting('main.locale', undefined)));
        if (state === 'finished' && v.errors > 0)
            return [XZE.t('state.finished.failed')];
        var key = 'state.' + state;
        var s = XZE.t(key);
        return [s === key ? XZE.t('state.unknown') : s];
    }

    function stopped(state) {
        return state === 'canceled' || state === 'canceling';
    }

    /* How the state is drawn: a run the task stopped, and one with failed
     * files, apart from one that is done. */
    function stateClass(v) {
        if (v.stopreason)
            return 'state-stopped';
        if (v.state === 'finished' && v.errors > 0)
            return 'state-failed';
        return 'state-' + v.state;
    }

    /* A time of the page's language, one unit on the line. */
    function when(text) {
        return XZE.el('span', { 'class': 'time', text: text });
    }

    function act(fn) {
        return function () {
            fn();
            refresh(true);
        };
    }

    function actions(kind, v) {
        var out = [];
        if (confirming[v.id]) {
            out.push(XZE.t('task.remove.confirm'), ' ');
            out.push(XZE.el('button', { type: 'button', 'class': 'danger', text: XZE.t('task.remove.yes'), on: {
                click: act(function () { delete confirming[v.id]; XZE.invoke('removeTask', v.id); }) } }));
            out.push(XZE.el('button', { type: 'button', text: XZE.t('task.remove.no'), on: {
                click: act(function () { delete confirming[v.id]; }) } }));
            return out;
        }
        if (kind === 'auto') {
            var paused = stopped(v.state);
            out.push(XZE.el('button', { type: 'button', 'data-action': paused ? 'resume' : 'pause',
                text: XZE.t(paused ? 'task.resume' : 'task.pause'), on: {
                    click: act(function () { XZE.invoke('pauseTask', v.id, paused ? 0 : 1); }) } }));
        } else if (!stopped(v.state) && v.state !== 'finished') {
            out.push(XZE.el('button', { type: 'button', 'data-action': 'stop', text: XZE.t('task.cancel'), on: {
                click: act(function () { XZE.invoke('pauseTask', v.id, 1); }) } }));
        }
        out.push(XZE.el('button', { type: 'button', 'data-action': 'remove', text: XZE.t('task.remove'), on: {
            click: act(function () {
                if (pref('confirmremove', '1') === '0')
                    XZE.invoke('removeTask', v.id);
                else
                    confirming[v.id] = true;
            }) } }));
        return out;
    }

    /* The text of `key` with its one argument, a time, kept whole on its line. */
    function withTime(key, time) {
        var parts = XZE.t(key, '\u0000').split('\u0000');
        return parts.length === 2 ? [parts[0], when(time), parts[1]] : [XZE.t(key, time)];
    }

    function progress(v) {
        var out = [];
        if (v.total > 0) {
            /* The task's count of done items takes in some the total
             * leaves out (a folder already on the service, an export's
             * sources): never more done than there are. */
            var done = Math.min(v.files, v.total);
            out.push(XZE.el('progress', { max: v.total, value: done }));
            out.push(XZE.el('span', { text: XZE.tn('task.files', v.total, done, v.total) }));
        }
        if (v.current && !stopped(v.state) && v.state !== 'finished')
            out.push(XZE.el('div', { 'class': 'current', title: v.current,
                text: XZE.t('task.current', XZE.baseName(XZE.fileURLPath(v.current))) }));
        var last = parseInt(v.timestamp, 10);
        if (last > 0)
            out.push(XZE.el('div', { 'class': 'lastrun' }, withTime('task.lastrun',
                new Date(last).toLocaleString(XZE.setting('main.locale', undefined)))));
        if (v.skipped > 0)
            out.push(XZE.el('div', { text: XZE.tn('task.skipped', v.skipped, v.skipped) }));
        if (v.notsent > 0)
            out.push(XZE.el('div', { 'class': 'notsent', text: XZE.tn('task.notsent', v.notsent, v.notsent) }));
        if (v.retryat > 0)
            out.push(XZE.el('div', { 'class': 'retryat' }, withTime('task.retryat',
                new Date(v.retryat).toLocaleTimeString(XZE.setting('main.locale', undefined)))));
        if (v.errors > 0) {
            out.push(XZE.el('div', { 'class': 'errors' }, [
                XZE.tn('task.errors', v.errors, v.errors), ' ',
                XZE.el('button', { type: 'button', 'class': 'link', 'data-action': 'errors',
                    text: XZE.t(openErrors[v.id] ? 'task.hideerrors' : 'task.showerrors'), on: {
                        click: act(function () {
                            if (openErrors[v.id]) delete openErrors[v.id]; else openErrors[v.id] = true;
                        }) } })]));
        }
        return out;
    }

    /* A failed file's reason in words: the most telling bit of its mask
     * (a whole-run cause before the file's own failure), the code only for
     * a bit no table names. */
    function failureText(e) {
        var taken = String(XZE.prop(e, 'takenby') || '');
        if (taken)
            return XZE.t('failure.takenby', XZE.fileURLPath(taken));
        var mask = XZE.int(e, 'errormask');
        for (var bit = 1 << 30; bit >= 1; bit >>= 1) {
            var key = 'failure.' + bit;
            if ((mask & bit) && XZE.t(key) !== key && (bit !== 1 || mask === 1))
                return XZE.t(key);
        }
        return XZE.t('task.errorcode', mask);
    }

    function errorRow(v) {
        var items = XZE.list(XZE.invoke('getTaskErrors', v.id));
        var ul = XZE.el('ul', { 'class': 'failures' });
        items.forEach(function (e) {
            ul.appendChild(XZE.el('li', {}, [XZE.fileURLPath(XZE.prop(e, 'uri')), ': ',
                XZE.el('span', { 'class': 'code', text: failureText(e) })]));
        });
        if (!items.length)
            ul.appendChild(XZE.el('li', { text: XZE.t('task.noerrors') }));
        return XZE.el('tr', { 'class': 'failures-row' }, [XZE.el('td', { colspan: 5 }, [ul])]);
    }

    function renderTasks(kind, tasks) {
        var views = tasks.map(function (t) { return readTask(t, kind); }).filter(function (v) {
            return v.id !== '' && (kind === 'auto' || v.state !== 'finished' || showFinished);
        });
        var key = JSON.stringify([views, openErrors, confirming]);
        if (key === shown[kind])
            return;
        shown[kind] = key;
        var body = XZE.clear(XZE.$(kind + '-rows'));
        views.forEach(function (v) {
            body.appendChild(XZE.el('tr', { 'data-task': v.id, 'class': stateClass(v) }, [
                XZE.el('td', { 'class': 'name', title: v.title, text: v.name }),
                XZE.el('td', { 'class': 'dest', text: v.dest }),
                XZE.el('td', { 'class': 'state' }, stateText(v)),
                XZE.el('td', { 'class': 'progress' }, progress(v)),
                XZE.el('td', { 'class': 'actions' }, actions(kind, v))
            ]));
            if (openErrors[v.id])
                body.appendChild(errorRow(v));
        });
        XZE.$(kind + '-none').hidden = views.length > 0;
    }

    /* Drive ------------------------------------------------------------------ */

    function readDrive() {
        var info = XZE.invoke('getDriveInfo');
        var enabled = XZE.prop(info, 'enabled') === true;
        XZE.$('drive-enabled').checked = enabled;
        XZE.$('drive-multi').checked = XZE.prop(info, 'multidrive') === true;
        XZE.$('drive-multi').disabled = !enabled;
        var letter = String(XZE.prop(info, 'firstdriveletter'));
        XZE.$('drive-state').textContent = enabled ? XZE.t('drive.state.on', letter) : XZE.t('drive.state.off');
    }

    /* A typed folder ------------------------------------------------------------ */

    /* In the user's own browser no folder dialog of the program can show:
     * the user types or pastes the folder's path, which the program checks. */
    function showPathForm(show) {
        XZE.$('auto-path-form').hidden = !show;
        XZE.$('auto-path-error').textContent = '';
        if (show)
            XZE.$('auto-path').focus();
    }

    function addTypedFolder() {
        var made = XZE.invoke('addAutoImportSourcePath', 'user', XZE.$('auto-path').value);
        if (made === null || made === undefined || typeof made === 'string') {
            var key = 'auto.path.' + (typeof made === 'string' ? made : 'failed');
            XZE.$('auto-path-error').textContent = XZE.t(key) === key ? XZE.t('auto.path.failed') : XZE.t(key);
            return;
        }
        XZE.$('auto-path').value = '';
        showPathForm(false);
        refresh(true);
        var id = String(XZE.prop(made, 'sourceid'));
        if (id && sourceByID(id))
            XZE.$('auto-source').value = id;
    }

    /* Refresh ----------------------------------------------------------------- */

    var showFinished = false;

    function refresh(now) {
        if (document.hidden && !now)
            return;
        showFinished = pref('showfinished', '0') === '1';
        readSources();
        renderTasks('auto', XZE.list(XZE.invoke('getAutoImportTasks')));
        renderTasks('export', XZE.list(XZE.invoke('getExportTasks')));
        readDrive();
    }

    XZE.ready(function () {
        if (!XZE.debug && XZE.token() === null) {
            showError(XZE.t('err.826'), true);
        }
        XZE.$('sign-out').addEventListener('click', signOut);
        XZE.$('open-prefs').addEventListener('click', function () {
            /* In the user's own browser the program's window would not
             * show: the preferences page comes here, on this window's way in. */
            if (XZE.followed())
                location.href = 'preferences.html?follow=1';
            else
                XZE.invoke('showPreferences', null);
        });
        var help = XZE.setting('main.url.help', '');
        if (/^https:\/\//i.test(help)) {
            XZE.$('help').hidden = false;
            XZE.$('help').addEventListener('click', function () { XZE.invoke('openBrowserWindowAt', help); });
        }
        XZE.$('drive-enabled').addEventListener('change', function (ev) {
            XZE.invoke('setDriveEnabled', ev.target.checked ? 1 : 0);
            readDrive();
        });
        XZE.$('drive-multi').addEventListener('change', function (ev) {
            XZE.invoke('setDriveMulti', ev.target.checked ? 1 : 0);
            readDrive();
        });
        XZE.$('auto-form').addEventListener('submit', function (ev) {
            ev.preventDefault();
            var src = XZE.$('auto-source').value, dest = XZE.$('auto-dest').value;
            if (src && dest) {
                /* A new automatic backup is made paused: the user asked
                 * for it to run, so it starts at once. */
                var made = XZE.invoke('addAutoImportFromSource', src, dest);
                var id = made ? String(XZE.prop(made, 'taskid')) : '';
                if (id)
                    XZE.invoke('pauseTask', id, 0);
            }
            refresh(true);
        });
        XZE.$('auto-path-form').addEventListener('submit', function (ev) {
            ev.preventDefault();
            addTypedFolder();
        });
        XZE.$('auto-path-cancel').addEventListener('click', function () { showPathForm(false); });
        /* The dialogs answer later: the page keeps refreshing meanwhile,
         * and a click while one is open asks for nothing (XZE.ask). Where
         * no dialog can show (a browser of the user's own), the folder is
         * typed instead. */
        XZE.$('auto-add-folder').addEventListener('click', function () {
            if (XZE.followed()) {
                showPathForm(true);
                return;
            }
            XZE.ask('doAutoImportSourceDialog', 'user').then(function (made) {
                refresh(true);
                var id = made ? String(XZE.prop(made, 'sourceid')) : '';
                if (id && sourceByID(id))
                    XZE.$('auto-source').value = id;
            });
        });
        XZE.$('auto-remove-source').addEventListener('click', function () {
            var id = XZE.$('auto-source').value;
            if (id)
                XZE.invoke('removeAutoImportSource', id);
            refresh(true);
        });
        XZE.$('export-form').addEventListener('submit', function (ev) {
            ev.preventDefault();
            var uri = XZE.$('export-service').value;
            if (!uri) {
                refresh(true);
                return;
            }
            XZE.ask('doExportDialog', [uri]).then(function () { refresh(true); });
        });
        document.addEventListener('visibilitychange', function () { refresh(); });
        fillSelect(XZE.$('auto-dest'), [], 'auto.noservices');
        fillSelect(XZE.$('export-service'), [], 'auto.noservices');
        refresh(true);
        loadUser();
        loadServices();
        var every = parseInt(XZE.setting('main.refresh.ms', '2000'), 10);
        setInterval(refresh, every >= 250 ? every : 2000);
    });
})();
