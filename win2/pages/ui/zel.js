/* The pages' string table: every text the pages show, and their settings,
 * by key. A language folder (ui/fr/, ...) holds a copy of this file with
 * the texts translated: the same keys, the same "{0}", "{1}" in each text
 * (filled by XZE.t with its arguments), and the settings (above
 * "app.title") unchanged but "main.locale" and "main.dir". */
var XZEL = {
    /* Settings. */
    'main.locale': 'en',
    /* Writing direction of the pages: 'ltr', or 'rtl' for right-to-left. */
    'main.dir': 'ltr',
    /* The application's identifier that sign-in and account creation send
     * to the service: not a secret. */
    'main.clientid': 'QbDesktopLinuxClient01',
    /* Web addresses the pages may link to (opened in the user's browser);
     * an empty one hides its link. */
    'main.url.my': '',
    'main.url.forgotpass': '',
    'main.url.help': '',
    /* Without the application (a page opened in an ordinary browser): the
     * service address to use when the page's query names none ("?svc=URL"). */
    'main.debug.svcurl': '',
    /* How often the main page reads the tasks again, in milliseconds. */
    'main.refresh.ms': '2000',
    /* Longest wait for one service call, in milliseconds. */
    'main.call.timeout.ms': '30000',

    'app.title': 'Quillbox Backup',
    'app.debugmode': 'Running in debug mode',
    'app.working': 'Working\u2026',

    'signin.title': 'Sign in to Quillbox',
    'signin.create.title': 'Create your Quillbox account',
    'signin.email': 'E-mail address',
    'signin.password': 'Password',
    'signin.password2': 'Password again',
    'signin.screenname': 'Your name (optional)',
    'signin.submit': 'Sign in',
    'signin.create.submit': 'Create account',
    'signin.tocreate': 'New to Quillbox? Create an account',
    'signin.tosignin': 'Already have an account? Sign in',
    'signin.forgot': 'Forgot your password?',
    'signin.busy': 'Signing in\u2026',
    'signin.create.busy': 'Creating your account\u2026',
    'signin.verify.busy': 'Checking your sign-in\u2026',
    'signin.verify.failed': 'Quillbox could not be reached to check your sign-in.',
    'signin.retry': 'Try again',
    'signin.signout': 'Sign in as someone else',
    'signin.missing': 'Enter your e-mail address and password.',
    'signin.mismatch': 'The two passwords are not the same.',

    'main.signedin': 'Signed in as {0}',
    'main.prefs': 'Preferences\u2026',
    'main.signout': 'Sign out',
    'main.help': 'Help',
    'main.noapp': 'This needs the Quillbox Backup application.',

    'drive.title': 'Quillbox drive',
    'drive.enabled': 'Show my Quillbox storage as a drive',
    'drive.multi': 'One drive for each service',
    'drive.shared': 'Also a drive of the folders shared with me',
    'drive.letter': 'First drive letter',
    'drive.state.on': 'The drive starts at letter {0}.',
    'drive.state.off': 'The drive is off.',

    'auto.title': 'Automatic backups',
    'auto.none': 'No automatic backups yet.',
    'auto.source': 'Back up',
    'auto.dest': 'to',
    'auto.add': 'Start backing up',
    'auto.addfolder': 'Add a folder\u2026',
    'auto.removesource': 'Forget this folder',
    'auto.nosources': 'No folders to back up yet.',
    'auto.noservices': 'No storage to back up to is online.',

    'export.title': 'Copies to this computer',
    'export.none': 'No copies yet.',
    'export.from': 'Copy',
    'export.start': 'Copy to a folder\u2026',

    'task.source': 'Folder',
    'task.dest': 'Destination',
    'task.state': 'State',
    'task.progress': 'Progress',
    'task.actions': 'Actions',
    'task.files': '{0} of {1} files',
    'task.current': 'Now: {0}',
    'task.lastrun': 'Last finished {0}',
    'task.errors': '{0} files failed',
    'task.skipped': '{0} skipped',
    'task.showerrors': 'Show failures',
    'task.hideerrors': 'Hide failures',
    'task.noerrors': 'No failures are listed.',
    'task.errorcode': '(code {0})',
    'task.pause': 'Pause',
    'task.resume': 'Resume',
    'task.cancel': 'Stop',
    'task.remove': 'Remove',
    'task.remove.confirm': 'Remove this task?',
    'task.remove.yes': 'Remove',
    'task.remove.no': 'Keep',

    'state.pending': 'Waiting',
    'state.preparing': 'Preparing',
    'state.running': 'Running',
    'state.canceling': 'Stopping',
    'state.canceled': 'Stopped',
    'state.finished': 'Done',
    'state.unknown': 'Unknown',
    'state.finished.failed': 'Done, with failures',
    'state.stopped.unreachable': 'Stopped: Quillbox cannot be reached',
    'state.stopped.datafull': 'Stopped: the disk of this computer is full',
    'state.stopped.datafailed': 'Stopped: the backup records could not be written',
    'task.notsent': '{0} files not sent',
    'task.retryat': 'Trying again at {0}',

    'class.user': 'Folder',
    'class.music': 'Music',
    'class.photo': 'Photos',
    'class.movie': 'Videos',

    'prefs.title': 'Preferences',
    'prefs.page': 'Pages',
    'prefs.showfinished': 'List copies that are done',
    'prefs.confirmremove': 'Ask before removing a task',
    'prefs.saved': 'Saved.',
    'prefs.notsaved': 'That could not be saved.',
    'prefs.close': 'Close',

    /* Errors: "err." and the service's error code, else the generic ones. */
    'err.generic': 'Something went wrong (code {0}). Please try again.',
    'err.network': 'Quillbox cannot be reached. Check your connection and try again.',
    'err.badreply': 'Quillbox sent an answer that could not be read. Please try again.',
    'err.badchar': 'Remove the control characters from what you typed.',
    'err.noservice': 'The address of the Quillbox service is not known.',
    'err.600': 'Something you typed was not accepted. Check it and try again.',
    'err.606': 'The e-mail address or password is not correct.',
    'err.607': 'Quillbox took too long to answer. Please try again.',
    'err.608': 'Quillbox had a passing problem. Please try again.',
    'err.800': 'There is no account with this e-mail address.',
    'err.810': 'There is already an account with this e-mail address.',
    'err.811': 'Please confirm your e-mail address first: look for our message in your inbox.',
    'err.813': 'Choose a password.',
    'err.826': 'Your sign-in has expired. Please sign in again.',
    'err.bridge': 'The application could not do that.'
};
