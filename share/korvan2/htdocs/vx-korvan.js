// The web client's entry point. It reads the application id from the page
// and will open the session's WebSocket.
const root = document.getElementById('vx-korvan-root');
const app = document.body ? document.body.dataset.app : '';
if (root) {
  root.textContent = app ? `Application ${app}` : '';
}
