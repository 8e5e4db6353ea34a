// Starting the application: START goes out at once when the server knows the
// credentials, or after the user has filled in the login form that a LOGIN
// REQUEST asks for. START also carries the browser's UI class names and the
// start arguments.

import { SAVE_LOGIN_HIDDEN, encodeStart, wipeMessage } from './vx-korvan-protocol.js';
import { State } from './vx-korvan-session.js';
import { uiClasses } from './vx-korvan-classes.js';

export const Text = Object.freeze({
  heading: 'Sign in',
  login: 'Login',
  password: 'Password',
  save: 'Remember my login',
  submit: 'Sign in',
  starting: 'Starting the application\u2026',
  offline: 'Not connected to the server: sign in again once the connection is back.',
});

// The start arguments: the page address's query parameters, in order.
export function startArguments(search) {
  return [...new URLSearchParams(search)];
}

let formCount = 0;

// Builds the login form; submit(login, password, saveLogin) is called on
// submission with the field values (the password field is cleared first).
function buildForm(doc, { title, login, saveHint, submit }) {
  const n = ++formCount;
  const el = (tag, props = {}) => Object.assign(doc.createElement(tag), props);

  const form = el('form', { className: 'vx-korvan-login', noValidate: true });
  form.setAttribute('aria-labelledby', `vx-korvan-login-heading-${n}`);
  const heading = el('h1', { id: `vx-korvan-login-heading-${n}`, textContent: Text.heading });
  const app = el('p', { className: 'vx-korvan-login-app', textContent: title });
  app.hidden = !title;

  const field = (label, input) => {
    input.id = `vx-korvan-login-${input.name}-${n}`;
    const wrap = el('div', { className: 'vx-korvan-field' });
    wrap.append(el('label', { htmlFor: input.id, textContent: label }), input);
    return wrap;
  };
  const loginInput = el('input', {
    type: 'text', name: 'login', value: login, autocomplete: 'username', spellcheck: false,
  });
  loginInput.setAttribute('autocapitalize', 'none');
  const passwordInput = el('input', { type: 'password', name: 'password', autocomplete: 'current-password' });

  const save = el('input', { type: 'checkbox', name: 'save', checked: saveHint === 1 });
  save.id = `vx-korvan-login-save-${n}`;
  const saveRow = el('div', { className: 'vx-korvan-field vx-korvan-check' });
  saveRow.append(save, el('label', { htmlFor: save.id, textContent: Text.save }));
  saveRow.hidden = saveHint === SAVE_LOGIN_HIDDEN;

  const note = el('p', { className: 'vx-korvan-login-note' });
  note.setAttribute('role', 'alert');
  note.hidden = true;
  const button = el('button', { type: 'submit', className: 'vx-korvan-button', textContent: Text.submit });

  form.append(heading, app, field(Text.login, loginInput), field(Text.password, passwordInput), saveRow, note, button);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    let password = passwordInput.value;
    passwordInput.value = '';
    const saveLogin = !saveRow.hidden && save.checked ? 1 : 0;
    const sent = submit(loginInput.value, password, saveLogin);
    password = null;
    if (!sent) {
      note.textContent = Text.offline;
      note.hidden = false;
      passwordInput.focus();
    }
  });
  return {
    form,
    focus: () => (loginInput.value ? passwordInput : loginInput).focus(),
    setEnabled: (on) => {
      for (const c of [loginInput, passwordInput, save, button]) c.disabled = !on;
    },
  };
}

// Wires the start of the application to the session: sends START when the
// credentials are known, shows the login form on a LOGIN REQUEST.
export function attachLogin(session, container, { classes = uiClasses, args = [] } = {}) {
  const doc = container.ownerDocument;
  let startedFor = null; // the session id START went out for
  let current = null; // the login form shown
  let progress = null;

  const removeForm = () => {
    current?.form.remove();
    current = null;
  };
  const showProgress = () => {
    progress ??= Object.assign(doc.createElement('p'), {
      className: 'vx-korvan-progress', textContent: Text.starting,
    });
    progress.setAttribute('role', 'status');
    container.append(progress);
  };

  // Sends START; the message buffer is wiped once it has been handed over.
  const sendStart = (login, password, saveLogin) => {
    const message = encodeStart({ login, password, saveLogin, classNames: classes.names(), args });
    try {
      if (!session.send(message)) return false;
    } finally {
      wipeMessage(message);
    }
    startedFor = session.sessionId;
    removeForm();
    showProgress();
    return true;
  };

  const offSession = session.on('session', ({ info, resumedKind }) => {
    // A session with dialog state has been started already.
    if (resumedKind || startedFor === info.sessionId) return;
    if (info.credentialsKnown) sendStart('', '', 0);
  });

  const offLogin = session.on('login-request', ({ login, saveHint }) => {
    if (startedFor === session.sessionId) return;
    removeForm();
    current = buildForm(doc, { title: session.info?.title ?? '', login, saveHint, submit: sendStart });
    container.append(current.form);
    current.focus();
  });

  const offState = session.on('state', (view) => {
    if (view.state === State.ENDED) {
      removeForm();
      progress?.remove();
      startedFor = null;
    } else {
      current?.setEnabled(view.state === State.CONNECTED);
    }
  });

  return () => {
    offSession();
    offLogin();
    offState();
    removeForm();
    progress?.remove();
  };
}
