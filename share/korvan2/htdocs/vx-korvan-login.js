// Starting the application: START goes out at once when the server knows the
// credentials, or after the user has filled in the login form that a LOGIN
// REQUEST asks for. START also carries the browser's UI class names and the
// start arguments.
//
// A start that fails (the login is refused, the start service or the
// application fails) brings the form back with the login filled in and the
// server's reason beside it; submitting it again opens a fresh session and
// sends START as soon as the server asks for the login. A login remembered
// at the user's wish is noted in the page's storage (a flag, never the
// password), so that the page can offer to forget it.

import { SAVE_LOGIN_HIDDEN, encodeStart, wipeMessage } from './vx-korvan-protocol.js';
import { State, Text as SessionText } from './vx-korvan-session.js';
import { uiClasses } from './vx-korvan-classes.js';

export const Text = Object.freeze({
  heading: 'Sign in',
  login: 'Login',
  password: 'Password',
  save: 'Remember my login',
  submit: 'Sign in',
  starting: 'Starting the application\u2026',
  signingIn: 'Signing in\u2026',
  offline: 'Not connected to the server: sign in again once the connection is back.',
  loginMissing: 'Enter your login.',
  passwordMissing: 'Enter your password.',
  startFailed: 'The application could not be started.',
  forget: 'Forget my login',
  forgetNote: 'The remembered login is forgotten when you sign in here without \u201cRemember my login\u201d.',
});

// The start arguments: the page address's query parameters, in order.
export function startArguments(search) {
  return [...new URLSearchParams(search)];
}

const rememberKey = (appId) => `vx-korvan.remembered.${appId}`;

function storageGet(storage, key) {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function storageSet(storage, key, value) {
  try {
    if (value === null) storage?.removeItem(key);
    else storage?.setItem(key, value);
  } catch {
    // storage refused (private mode, quota): nothing remembered
  }
}

let formCount = 0;

// Builds the login form; submit(login, password, saveLogin) is called on
// submission with the field values (the password field is cleared first)
// once both fields are filled in.
function buildForm(doc, { title, login, saveHint, save: saveChecked, reason, note, submit }) {
  const n = ++formCount;
  const el = (tag, props = {}) => Object.assign(doc.createElement(tag), props);

  const form = el('form', { className: 'vx-korvan-login', noValidate: true });
  form.setAttribute('aria-labelledby', `vx-korvan-login-heading-${n}`);
  const heading = el('h1', { id: `vx-korvan-login-heading-${n}`, textContent: Text.heading });
  const app = el('p', { className: 'vx-korvan-login-app', textContent: title });
  app.hidden = !title;

  // A field with its label and its error, which the field names as its
  // description while it is shown.
  const field = (label, input) => {
    input.id = `vx-korvan-login-${input.name}-${n}`;
    const wrap = el('div', { className: 'vx-korvan-field' });
    const error = el('p', { className: 'vx-korvan-field-error', id: `${input.id}-error` });
    error.hidden = true;
    wrap.append(el('label', { htmlFor: input.id, textContent: label }), input, error);
    const set = (text) => {
      error.textContent = text ?? '';
      error.hidden = !text;
      if (text) {
        input.setAttribute('aria-invalid', 'true');
        input.setAttribute('aria-describedby', error.id);
      } else {
        input.removeAttribute('aria-invalid');
        input.removeAttribute('aria-describedby');
      }
    };
    input.addEventListener('input', () => { if (!error.hidden && input.value) set(null); });
    return { wrap, set };
  };
  const loginInput = el('input', {
    type: 'text', name: 'login', value: login, autocomplete: 'username', spellcheck: false,
  });
  loginInput.setAttribute('autocapitalize', 'none');
  loginInput.required = true;
  const passwordInput = el('input', { type: 'password', name: 'password', autocomplete: 'current-password' });
  passwordInput.required = true;
  const loginField = field(Text.login, loginInput);
  const passwordField = field(Text.password, passwordInput);

  const save = el('input', { type: 'checkbox', name: 'save', checked: saveChecked ?? saveHint === 1 });
  save.id = `vx-korvan-login-save-${n}`;
  const saveRow = el('div', { className: 'vx-korvan-field vx-korvan-check' });
  saveRow.append(save, el('label', { htmlFor: save.id, textContent: Text.save }));
  saveRow.hidden = saveHint === SAVE_LOGIN_HIDDEN;

  // The reason a start failed, or that the form could not be sent: the
  // form's description while it is shown.
  const alert = el('p', { className: 'vx-korvan-login-note', id: `vx-korvan-login-note-${n}` });
  alert.setAttribute('role', 'alert');
  const setAlert = (text) => {
    alert.textContent = text ?? '';
    alert.hidden = !text;
    if (text) form.setAttribute('aria-describedby', alert.id);
    else form.removeAttribute('aria-describedby');
  };
  setAlert(reason);
  const info = el('p', { className: 'vx-korvan-login-info', textContent: note ?? '' });
  info.hidden = !note;
  const button = el('button', { type: 'submit', className: 'vx-korvan-button', textContent: Text.submit });
  const busy = el('p', { className: 'vx-korvan-login-busy', textContent: Text.signingIn });
  busy.setAttribute('role', 'status');
  busy.hidden = true;

  form.append(heading, app, alert, loginField.wrap, passwordField.wrap, saveRow, info, button, busy);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const missingLogin = !loginInput.value.trim();
    const missingPassword = !passwordInput.value;
    loginField.set(missingLogin ? Text.loginMissing : null);
    passwordField.set(missingPassword ? Text.passwordMissing : null);
    if (missingLogin || missingPassword) {
      (missingLogin ? loginInput : passwordInput).focus();
      return;
    }
    let password = passwordInput.value;
    passwordInput.value = '';
    const saveLogin = !saveRow.hidden && save.checked ? 1 : 0;
    const sent = submit(loginInput.value, password, saveLogin);
    password = null;
    if (!sent) {
      setAlert(Text.offline);
      passwordInput.focus();
    }
  });
  const controls = [loginInput, passwordInput, save, button];
  return {
    form,
    focus: () => (loginInput.value ? passwordInput : loginInput).focus(),
    setEnabled: (on) => {
      for (const c of controls) c.disabled = !on;
    },
    setBusy: (on) => {
      busy.hidden = !on;
      for (const c of controls) c.disabled = on;
      if (on) setAlert(null);
    },
  };
}

// Wires the start of the application to the session: sends START when the
// credentials are known, shows the login form on a LOGIN REQUEST. Returns
// the function that detaches it, which also carries
//   claimEnd(view): true when the end is a failed start that the form shows
//     (for attachStateView);
//   secondary(view): the way to forget a remembered login, or null.
export function attachLogin(session, container, {
  classes = uiClasses, args = [], appId = '', storage = globalThis.localStorage,
} = {}) {
  const doc = container.ownerDocument;
  let startedFor = null; // the session id START went out for
  let formStartFor = null; // ... when the form sent it
  let current = null; // the login form shown
  let progress = null;
  let lastLogin = ''; // the login of the form that was sent last
  let lastHint = 0; // the save-login hint of the latest LOGIN REQUEST
  let saveWanted = false; // the login of the running start is to be remembered
  let pending = null; // credentials for the fresh session a resubmission opens
  let forceForm = false; // show the form even when the server knows a login
  const key = rememberKey(appId);

  const removeForm = () => {
    current?.form.remove();
    current = null;
  };
  const removeProgress = () => progress?.remove();
  const showProgress = () => {
    progress ??= Object.assign(doc.createElement('p'), {
      className: 'vx-korvan-progress', textContent: Text.starting,
    });
    progress.setAttribute('role', 'status');
    container.append(progress);
  };
  const dropPending = () => {
    if (pending) pending.password = '';
    pending = null;
  };

  // Sends START; the message buffer is wiped once it has been handed over.
  const sendStart = (login, password, saveLogin, fromForm = true) => {
    const message = encodeStart({ login, password, saveLogin, classNames: classes.names(), args });
    try {
      if (!session.send(message)) return false;
    } finally {
      wipeMessage(message);
    }
    startedFor = session.sessionId;
    formStartFor = fromForm && login ? startedFor : null;
    if (fromForm && login) {
      lastLogin = login;
      saveWanted = saveLogin === 1;
      // The server remembers it once the application has started; a start
      // that fails takes the flag back (below).
      storageSet(storage, key, saveWanted ? '1' : null);
    }
    removeForm();
    showProgress();
    return true;
  };

  // A submission: on the running session, or, after a failed start, on a
  // fresh one that START follows as soon as the server asks for the login.
  const submit = (login, password, saveLogin) => {
    if (session.state === State.ENDED || session.state === State.IDLE) {
      dropPending();
      pending = { login, password, saveLogin };
      current?.setBusy(true);
      session.start();
      return true;
    }
    return sendStart(login, password, saveLogin);
  };

  const showForm = ({ login = '', saveHint = 0, reason = null, note = null, save }) => {
    removeForm();
    removeProgress();
    current = buildForm(doc, {
      title: session.info?.title ?? '', login, saveHint, save, reason, note, submit,
    });
    container.append(current.form);
    current.focus();
  };

  const offSession = session.on('session', ({ info, resumedKind }) => {
    // A session with dialog state has been started already.
    if (resumedKind || startedFor === info.sessionId) return;
    if (pending) {
      const { login, password, saveLogin } = pending;
      dropPending();
      if (sendStart(login, password, saveLogin)) return;
    }
    if (!info.credentialsKnown) return;
    if (forceForm) {
      forceForm = false;
      showForm({ save: false, note: Text.forgetNote });
    } else {
      sendStart('', '', 0, false);
    }
  });

  const offLogin = session.on('login-request', ({ login, saveHint }) => {
    if (startedFor === session.sessionId) return;
    if (pending) {
      const p = pending;
      dropPending();
      if (sendStart(p.login, p.password, p.saveLogin)) return;
    }
    forceForm = false;
    lastHint = saveHint;
    showForm({ login, saveHint, save: storageGet(storage, key) === '1' ? true : undefined });
  });

  const offRunning = session.on('running', () => {
    if (startedFor === session.sessionId) removeProgress();
  });

  // A start sent from the form that ended before the application ran, for
  // a reason other than the server going away or another page taking over.
  let claimed = null; // the ended view that the form shows
  const claims = (view) =>
    view.state === State.ENDED && !view.running && formStartFor !== null && formStartFor === startedFor
    && view.code !== null && view.code !== 1001 && view.code !== 4001 && !view.waiting
    && !session.errors.includes(SessionText.terminated);
  const claimEnd = (view) => view === claimed || claims(view);

  const offState = session.on('state', (view) => {
    if (view.state === State.ENDED) {
      claimed = claims(view) ? view : null;
      removeProgress();
      dropPending();
      if (claimed) {
        if (saveWanted) storageSet(storage, key, null);
        const reason = session.errors.length ? session.errors.join(' ') : Text.startFailed;
        showForm({ login: lastLogin, saveHint: lastHint, save: saveWanted, reason });
      } else {
        removeForm();
      }
      startedFor = null;
      formStartFor = null;
    } else if (view.state === State.CONNECTED) {
      if (!pending) current?.setEnabled(true);
    } else if (!pending) {
      current?.setEnabled(false);
    }
  });

  const detach = () => {
    offSession();
    offLogin();
    offRunning();
    offState();
    dropPending();
    removeForm();
    removeProgress();
  };
  detach.claimEnd = claimEnd;
  detach.secondary = (view) => {
    if (view.state !== State.ENDED || storageGet(storage, key) !== '1') return null;
    return {
      label: Text.forget,
      run: () => {
        storageSet(storage, key, null);
        forceForm = true;
        session.start();
      },
    };
  };
  return detach;
}
