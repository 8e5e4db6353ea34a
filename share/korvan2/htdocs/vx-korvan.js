// The web client's entry point: opens the session of the page's application
// (<body data-app="...">), shows its state, starts the application and
// shows its dialogs.

import { Session, attachStateView, sessionUrl } from './vx-korvan-session.js';
import { attachLogin, startArguments } from './vx-korvan-login.js';
import { DialogView } from './vx-korvan-view.js';
// The UI classes this page renders; each registers itself by class name,
// and START announces them.
import './vx-korvan-dialog.js';
import './vx-korvan-button.js';
import './vx-korvan-check.js';
import './vx-korvan-text.js';
import './vx-korvan-image.js';
import './vx-korvan-progress.js';
import './vx-korvan-choice.js';
import './vx-korvan-edit.js';
import './vx-korvan-html.js';

function boot() {
  const root = document.getElementById('vx-korvan-root');
  if (!root) return;
  const appId = document.body?.dataset.app ?? '';
  if (!appId) {
    root.textContent = 'This page names no application.';
    return;
  }

  const session = new Session({ url: sessionUrl(location, appId) });
  const login = attachLogin(session, root, { args: startArguments(location.search), appId });
  attachStateView(session, root, { claimEnd: login.claimEnd, secondary: login.secondary });
  const view = new DialogView(session, root);
  // For the page's own scripts and for tests.
  window.vxKorvan = { session, view };
  session.on('session', ({ info }) => {
    if (info.title) document.title = info.title;
  });

  // Leaving the page ends the session on the server.
  window.addEventListener('pagehide', () => session.leave());
  // The browser knows at once when its network goes away or comes back.
  window.addEventListener('offline', () => session.network(false));
  window.addEventListener('online', () => session.network(true));
  // A page restored from the back-forward cache has lost its session.
  window.addEventListener('pageshow', (ev) => {
    if (ev.persisted) location.reload();
  });

  session.start();
}

boot();
