// The PushButton UI class: a native <button> with its text and icons.
//
// Class items:
//   46 u(layout)         0 no icon; else text position + 1 (position 0 text
//                        right of the icon, 1 left, 2 below, 3 above)
//   45 str(text)         50 str(icon)         51 str(icon while pressed)
// No response items of its own: a click ends the DO with the button as the
// event object and its rule as one-time rule (common item 2).

import { registerClass } from './vx-korvan-classes.js';
import { safeUrl } from './vx-korvan-common.js';
import { act, dialogOf, pointerTracker, showControlState, str, u } from './vx-korvan-control.js';

export const ButtonItem = Object.freeze({ LAYOUT: 46, TEXT: 45, ICON: 50, ICON_PRESSED: 51 });

const POSITIONS = ['right', 'left', 'bottom', 'top'];

export const buttonItems = Object.freeze({ 46: u, 45: str, 50: str, 51: str });

function showIcon(view, img, text) {
  const url = safeUrl(text, { base: view.app.baseurl, image: true, doc: view.doc });
  img.hidden = !url;
  if (url) img.src = url;
  else img.removeAttribute('src');
  return !!url;
}

const PushButton = {
  name: 'PushButton',
  items: buttonItems,

  create(view, obj) {
    const doc = view.doc;
    // The box is placed in the dialog's cells; the button fills it.
    const el = doc.createElement('div');
    el.className = 'vx-ctl vx-button-box';
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'vx-button';
    const icon = doc.createElement('img');
    icon.className = 'vx-button-icon';
    icon.alt = '';
    icon.hidden = true;
    const pressed = doc.createElement('img');
    pressed.className = 'vx-button-icon vx-button-pressed';
    pressed.alt = '';
    pressed.hidden = true;
    const text = doc.createElement('span');
    text.className = 'vx-button-text';
    button.append(icon, pressed, text);
    el.append(button);
    obj.data = { layout: 0, text: '', icon: '', iconPressed: '' };
    obj.parts = { button, icon, pressed, text };
    const pointer = pointerTracker(button);
    button.addEventListener('click', (ev) => act(view, obj, { mouse: pointer.take(ev.detail) }));
    return { el };
  },

  apply(view, obj, code, v) {
    const d = obj.data;
    switch (code) {
      case ButtonItem.LAYOUT: d.layout = v; break;
      case ButtonItem.TEXT: d.text = v; break;
      case ButtonItem.ICON: d.icon = v; break;
      case ButtonItem.ICON_PRESSED: d.iconPressed = v; break;
      default: return false;
    }
    return true;
  },

  render(view, obj) {
    const { data: d, parts } = obj;
    const button = parts.button;
    parts.text.textContent = d.text;
    parts.text.hidden = !d.text;
    const withIcon = d.layout > 0 && showIcon(view, parts.icon, d.icon);
    if (!withIcon) showIcon(view, parts.icon, '');
    const withPressed = withIcon && showIcon(view, parts.pressed, d.iconPressed);
    if (!withPressed) showIcon(view, parts.pressed, '');
    button.classList.toggle('vx-has-pressed', withPressed);
    button.dataset.textpos = withIcon ? POSITIONS[(d.layout - 1) & 3] : 'none';
    // The button that does what Enter does looks like the default one.
    const cr = dialogOf(view, obj)?.data?.cr ?? 0;
    button.classList.toggle('vx-default', cr > 0 && obj.common.rule === cr);
    // A button with an icon only is named by its tool help.
    if (!d.text && (obj.common.toolhelp || obj.common.help))
      button.setAttribute('aria-label', obj.common.toolhelp || obj.common.help);
    else button.removeAttribute('aria-label');
    showControlState(obj, button);
  },

  focusTarget(obj) {
    return obj.parts.button;
  },

  // Enter presses a button that has a rule; on one without, it is the
  // dialog's Enter key.
  usesEnter(obj) {
    return obj.common.rule !== 0;
  },
};

registerClass('PushButton', PushButton);

export default PushButton;
