// Modal boxes: the application's popups (POPUP record) and its messages,
// as native <dialog> elements shown modal, so that the browser holds the
// focus inside and the rest of the page is inert.
//
// kind: 0 plain, 1 information, 2 warning, 3 error, 4 question (an icon,
// and role alertdialog for warnings and errors). defaultButton: the button
// (1-based) that has the focus first (0: the first). escapeButton: the
// button Escape chooses; 0: Escape chooses the only button of a box with
// one button, and does nothing when there are more. position: the popup
// position code (0x01 top, 0x02 left; else centred).
// onChoose(button): returns false when the choice could not be sent; the
// box then stays open.

const KINDS = ['plain', 'info', 'warning', 'error', 'question'];
const KIND_LABEL = ['', 'Information', 'Warning', 'Error', 'Question'];
let boxCount = 0;

export function showBox(doc, {
  title = '', text = '', buttons = [], kind = 0, defaultButton = 0, escapeButton = 0, position = 0x1c,
  onChoose = () => true,
}) {
  const n = ++boxCount;
  const el = (tag, className) => Object.assign(doc.createElement(tag), { className });
  const box = el('dialog', 'vx-popup');
  const k = KINDS[kind] ? kind : 0;
  box.dataset.kind = KINDS[k];
  if (k === 2 || k === 3) box.setAttribute('role', 'alertdialog');
  box.classList.toggle('vx-popup-top', (position & 0x01) !== 0);
  box.classList.toggle('vx-popup-left', (position & 0x02) !== 0);
  const head = el('div', 'vx-popup-head');
  const icon = el('span', 'vx-popup-icon');
  icon.setAttribute('aria-hidden', 'true');
  icon.hidden = k === 0;
  const heading = el('h2', 'vx-popup-title');
  heading.id = `vx-popup-title-${n}`;
  heading.textContent = title || KIND_LABEL[k] || '';
  box.setAttribute('aria-labelledby', heading.id);
  head.append(icon, heading);
  const body = el('p', 'vx-popup-text');
  body.id = `vx-popup-text-${n}`;
  body.textContent = text;
  box.setAttribute('aria-describedby', body.id);
  const row = el('div', 'vx-popup-buttons');
  const labels = buttons.length ? buttons : ['OK'];
  const focusAt = defaultButton >= 1 && defaultButton <= labels.length ? defaultButton : 1;
  let done = false;
  const choose = (i) => {
    if (done) return;
    if (onChoose(i) === false) return;
    done = true;
    box.close();
  };
  const buttonEls = labels.map((label, i) => {
    const b = el('button', 'vx-popup-button');
    b.type = 'button';
    b.textContent = label;
    if (i + 1 === focusAt) {
      b.classList.add('vx-popup-default');
      b.autofocus = true;
    }
    b.addEventListener('click', () => choose(i + 1));
    return b;
  });
  row.append(...buttonEls);
  box.append(head, body, row);
  const escape = escapeButton >= 1 && escapeButton <= labels.length ? escapeButton : labels.length === 1 ? 1 : 0;
  box.addEventListener('cancel', (ev) => {
    ev.preventDefault();
    if (escape) choose(escape);
  });
  box.addEventListener('close', () => {
    done = true;
    box.remove();
  });
  doc.body.append(box);
  try {
    box.showModal();
  } catch {
    box.setAttribute('open', '');
  }
  buttonEls[focusAt - 1]?.focus();
  return {
    element: box,
    close: () => { done = true; if (box.open) box.close(); box.remove(); },
  };
}
