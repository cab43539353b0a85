/* The sign-in page: signs the user in with the service ("loginUser") or
 * makes an account ("createUser"), then hands the session token to the
 * application (bridge loginUser), which shows the main page. Opened with
 * "?verify=1" while a token is stored, it first asks the service who that
 * token belongs to ("getUser"): a token the service refuses is dropped
 * (bridge logoutUser); when the service cannot be reached or fails
 * otherwise the user may try again or sign in anew, and the stored token
 * stays; opened with
 * "?expired=1" it says the sign-in has expired. While the application
 * has not finished the last sign-out (bridge getSignOutState: 1, the
 * stored token not removed yet) the page says so, until it is finished.
 * The password lives only in its field and the one request that carries
 * it. */
(function () {
    'use strict';

    var creating = false;
    var busy = false;

    function fields() {
        return ['email', 'password', 'password2', 'screenname', 'submit', 'toggle-mode'].map(XZE.$);
    }

    function showError(text) {
        var e = XZE.$('error');
        e.textContent = text || '';
        e.hidden = !text;
    }

    function setBusy(text) {
        busy = !!text;
        var b = XZE.$('busy');
        b.textContent = text || '';
        b.hidden = !text;
        fields().forEach(function (f) { f.disabled = busy; });
    }

    function setMode(create) {
        creating = create;
        XZE.$('create-fields').hidden = !create;
        XZE.$('signin-heading').textContent = XZE.t(create ? 'signin.create.title' : 'signin.title');
        XZE.$('submit').textContent = XZE.t(create ? 'signin.create.submit' : 'signin.submit');
        XZE.$('toggle-mode').textContent = XZE.t(create ? 'signin.tosignin' : 'signin.tocreate');
        XZE.$('password').setAttribute('autocomplete', create ? 'new-password' : 'current-password');
        showError('');
    }

    function forgetPasswords() {
        XZE.$('password').value = '';
        XZE.$('password2').value = '';
    }

    /* The token goes to the application, which then shows the main page. */
    function handOver(token) {
        forgetPasswords();
        XZE.invoke('loginUser', token);
        XZE.follow('browser.html');
    }

    function failed(error) {
        setBusy('');
        showError(XZE.errorText(error));
    }

    function credentials(email, password) {
        return [['email', email], ['password', password],
                ['clientid', XZE.setting('main.clientid', '')]];
    }

    function signIn(email, password) {
        XZE.call('loginUser', credentials(email, password), function (error, r) {
            if (error)
                return failed(error);
            var token = r && typeof r.valtoken === 'string' ? r.valtoken : '';
            if (!token)
                return failed({ kind: 'badreply', code: 200 });
            handOver(token);
        });
    }

    function submit(ev) {
        ev.preventDefault();
        if (busy)
            return;
        var email = XZE.$('email').value.trim();
        var password = XZE.$('password').value;
        if (!email || !password)
            return showError(XZE.t('signin.missing'));
        if (creating && password !== XZE.$('password2').value)
            return showError(XZE.t('signin.mismatch'));
        showError('');
        if (!creating) {
            setBusy(XZE.t('signin.busy'));
            return signIn(email, password);
        }
        setBusy(XZE.t('signin.create.busy'));
        var args = credentials(email, password);
        var name = XZE.$('screenname').value.trim();
        if (name)
            args.push(['screenname', name]);
        XZE.call('createUser', args, function (error, r) {
            if (error)
                return failed(error);
            var token = r && typeof r.valtoken === 'string' ? r.valtoken : '';
            if (token)
                return handOver(token);
            /* An account made without a session: sign in to it. */
            signIn(email, password);
        });
    }

    /* "?verify=1" with a stored token: true when the check was started. */
    function verify() {
        var token = XZE.token();
        if (XZE.queryParam('verify') !== '1' || token === null)
            return false;
        var section = XZE.$('verify');
        var status = XZE.$('verify-status');
        XZE.$('signin-form').hidden = true;
        section.hidden = false;
        XZE.$('verify-actions').hidden = true;
        status.textContent = XZE.t('signin.verify.busy');
        XZE.call('getUser', [['valtoken', token]], function (error) {
            if (!error)
                return handOver(token);
            if (error.kind === 'session') {
                /* The service refused the token: it is of no more use. The
                 * sign-out reloads this page, so its address says why and
                 * the page that loads tells the user. */
                history.replaceState(null, '', '?expired=1');
                XZE.invoke('logoutUser');
                section.hidden = true;
                XZE.$('signin-form').hidden = false;
                showError(XZE.errorText(error));
                return;
            }
            status.textContent = XZE.t('signin.verify.failed') + ' ' + XZE.errorText(error);
            XZE.$('verify-actions').hidden = false;
        });
        return true;
    }

    /* Shows whether the last sign-out is still not finished, and looks
     * again while it is not. */
    function watchSignOut() {
        var pending = XZE.invoke('getSignOutState') === 1;
        XZE.$('signout-pending').hidden = !pending;
        if (pending)
            setTimeout(watchSignOut, Number(XZE.setting('main.refresh.ms', '2000')) || 2000);
    }

    XZE.ready(function () {
        watchSignOut();
        XZE.$('signin-form').addEventListener('submit', submit);
        XZE.$('toggle-mode').addEventListener('click', function () {
            if (!busy)
                setMode(!creating);
        });
        var forgot = XZE.setting('main.url.forgotpass', '');
        if (/^https:\/\//i.test(forgot)) {
            XZE.$('forgot').hidden = false;
            XZE.$('forgot').addEventListener('click', function () {
                XZE.invoke('openBrowserWindowAt', forgot);
            });
        }
        XZE.$('verify-retry').addEventListener('click', verify);
        XZE.$('verify-signout').addEventListener('click', function () {
            XZE.invoke('logoutUser');
            XZE.$('verify').hidden = true;
            XZE.$('signin-form').hidden = false;
        });
        setMode(false);
        if (!verify()) {
            if (XZE.queryParam('expired') === '1')
                showError(XZE.t('err.826'));
            XZE.$('email').focus();
        }
    });
})();
