// The Dialog UI class: a window per top-level dialog, a region with a title
// bar (icon, title as its heading, a maximize button when the dialog may be
// resized) and a body that holds the dialog's controls.
//
// Class items (after the class number and cssid of the dialog's body):
//   30 u(resize policy + 4 x maximized)       policy 0 none, 1 layout, 2 scale, 3 inline
//   31 s(x) s(y) s(width) s(height)           the dialog's geometry (raster per item 6)
//   37 u(margins: 1 top, 2 right, 4 bottom, 8 left)
//   33 u(n) then n x s(rule): cr, f1 ... f12  the Enter and function key rules
//   45 str(title)        32 str(logo icon)    38 str(background image) u(fill)
//   34 u(timer frequency) [s(timer rule) when the frequency is not 0]
//   35 s(right mouse button rule)  28 s(drop rule)  29 s(global drop rule)
//   36 u(do requested) [str(dohide) str(doshow) str(focus) when requested]
// Response items (DO answer, CHANGED update):
//   1 str(focus cssid)  17 u(key code)  18 u(mouse button)  19 u(click count)
//   20 u(modifier keys)  21 u(maximized)

import { registerClass } from './vx-korvan-classes.js';
import { cssUrl, safeUrl } from './vx-korvan-common.js';

const u = (r) => r.getVarint();
const s = (r) => r.getSigned();
const str = (r) => r.getString();

export const DialogItem = Object.freeze({
  RESIZE: 30, GEOMETRY: 31, MARGINS: 37, KEYS: 33, TITLE: 45, ICON: 32, BACKGROUND: 38,
  TIMER: 34, RMBR: 35, DROPRULE: 28, GLOBALDROPRULE: 29, DO_STATE: 36,
});

export const DialogResponse = Object.freeze({
  FOCUS: 1, RULEKEY: 17, MOUSEBUTTON: 18, CLICKCOUNT: 19, MODKEYS: 20, MAXIMIZED: 21,
});

const FILLS = ['tile', 'none', 'center', 'scale'];
const POLICIES = ['none', 'layout', 'scale', 'inline'];

export const dialogItems = Object.freeze({
  30: u,
  31: (r) => ({ x: s(r), y: s(r), width: s(r), height: s(r) }),
  37: u,
  33: (r) => {
    const n = u(r);
    if (n > 64) throw new RangeError(`${n} key rules`);
    const rules = [];
    for (let i = 0; i < n; i++) rules.push(s(r));
    return rules;
  },
  45: str,
  32: str,
  38: (r) => ({ image: str(r), fill: u(r) }),
  34: (r) => {
    const frequency = u(r);
    return { frequency, rule: frequency ? s(r) : 0 };
  },
  35: s,
  28: s,
  29: s,
  36: (r) => {
    const requested = u(r);
    return requested ? { requested, dohide: str(r), doshow: str(r), focus: str(r) } : { requested };
  },
});

let titleCount = 0;

function dataDefaults() {
  return {
    policy: 0, maximized: 0, geometry: null, margins: 0, cr: 0, fkeys: new Array(12).fill(0),
    title: '', icon: '', background: null, timer: { frequency: 0, rule: 0 }, rmbr: 0,
    droprule: 0, globaldroprule: 0, doState: { requested: 0 },
    // What the user changed since the server last heard of it.
    maximizedChanged: false,
  };
}

// The key bar: Enter and the function keys that have a rule.
function renderKeys(view, obj) {
  const d = obj.data;
  const bound = [];
  if (d.cr > 0) bound.push({ label: 'Enter', rule: d.cr, key: 13, shortcut: 'Enter' });
  d.fkeys.forEach((rule, i) => {
    if (rule > 0) bound.push({ label: `F${i + 1}`, rule, key: 112 + i, shortcut: `F${i + 1}` });
  });
  const state = JSON.stringify(bound);
  if (state === obj.keyState) return;
  obj.keyState = state;
  const bar = obj.parts.keys;
  bar.replaceChildren(...bound.map((k) => {
    const b = view.doc.createElement('button');
    b.type = 'button';
    b.className = 'vx-dialog-key';
    b.textContent = k.label;
    b.setAttribute('aria-keyshortcuts', k.shortcut);
    b.dataset.key = k.shortcut;
    b.addEventListener('click', () => view.endByRule(obj, k.rule, { key: k.key, mods: 0 }));
    return b;
  }));
  bar.hidden = bound.length === 0;
}

const Dialog = {
  name: 'Dialog',
  items: dialogItems,
  container: true,

  // Builds the window of obj; returns { el, content }.
  create(view, obj) {
    const doc = view.doc;
    const el = doc.createElement('section');
    el.className = 'vx-dialog';
    el.setAttribute('role', 'dialog');
    el.tabIndex = -1;
    const n = ++titleCount;
    const bar = doc.createElement('header');
    bar.className = 'vx-dialog-titlebar';
    const icon = doc.createElement('img');
    icon.className = 'vx-dialog-icon';
    icon.alt = '';
    icon.hidden = true;
    const title = doc.createElement('h2');
    title.className = 'vx-dialog-title';
    title.id = `vx-dialog-title-${n}`;
    el.setAttribute('aria-labelledby', title.id);
    const max = doc.createElement('button');
    max.type = 'button';
    max.className = 'vx-dialog-maximize';
    max.hidden = true;
    max.setAttribute('aria-label', 'Maximize');
    max.setAttribute('aria-pressed', 'false');
    max.addEventListener('click', () => {
      obj.data.maximized = obj.data.maximized ? 0 : 1;
      obj.data.maximizedChanged = true;
      Dialog.render(view, obj);
      view.changed(obj);
    });
    bar.append(icon, title, max);
    const content = doc.createElement('div');
    content.className = 'vx-dialog-body';
    // The keys bound to rules, as buttons: the same actions for pointer,
    // touch and devices without function keys.
    const keys = doc.createElement('div');
    keys.className = 'vx-dialog-keys';
    keys.setAttribute('role', 'toolbar');
    keys.setAttribute('aria-label', 'Keys');
    keys.hidden = true;
    el.append(bar, content, keys);
    el.addEventListener('contextmenu', (ev) => {
      if (obj.data.rmbr > 0 && view.endByRule(obj, obj.data.rmbr, { mouse: { button: 3, clicks: 1 }, ev })) ev.preventDefault();
    });
    obj.data = dataDefaults();
    obj.parts = { bar, icon, title, max, content, keys };
    obj.keyState = '';
    return { el, content };
  },

  apply(view, obj, code, v) {
    const d = obj.data;
    switch (code) {
      case DialogItem.RESIZE: d.policy = v & 3; d.maximized = (v >>> 2) & 1; d.maximizedChanged = false; break;
      case DialogItem.GEOMETRY: d.geometry = v; break;
      case DialogItem.MARGINS: d.margins = v; break;
      case DialogItem.KEYS: d.cr = v[0] ?? 0; d.fkeys = Array.from({ length: 12 }, (_, i) => v[i + 1] ?? 0); break;
      case DialogItem.TITLE: d.title = v; break;
      case DialogItem.ICON: d.icon = v; break;
      case DialogItem.BACKGROUND: d.background = v; break;
      case DialogItem.TIMER: d.timer = v; break;
      case DialogItem.RMBR: d.rmbr = v; break;
      case DialogItem.DROPRULE: d.droprule = v; break;
      case DialogItem.GLOBALDROPRULE: d.globaldroprule = v; break;
      case DialogItem.DO_STATE: d.doState = v; break;
      default: return false;
    }
    return true;
  },

  // Shows the state: title, icon, background, margins, size and place.
  render(view, obj) {
    const { el, data: d, parts, common } = obj;
    // An untitled dialog is named after the application.
    parts.title.textContent = d.title;
    el.classList.toggle('vx-untitled', !d.title);
    if (d.title) {
      el.setAttribute('aria-labelledby', parts.title.id);
      el.removeAttribute('aria-label');
    } else {
      el.removeAttribute('aria-labelledby');
      el.setAttribute('aria-label', view.app.title || 'Dialog');
    }
    const icon = safeUrl(d.icon || view.app.logoIcon, { base: view.app.baseurl, image: true, doc: view.doc });
    parts.icon.hidden = !icon;
    if (icon) parts.icon.src = icon;
    else parts.icon.removeAttribute('src');

    const body = parts.content.style;
    const bg = d.background && safeUrl(d.background.image, { base: view.app.baseurl, image: true, doc: view.doc });
    body.backgroundImage = bg ? cssUrl(bg) : '';
    const fill = FILLS[d.background?.fill ?? 0] ?? 'tile';
    body.backgroundRepeat = bg && fill === 'tile' ? 'repeat' : bg ? 'no-repeat' : '';
    body.backgroundPosition = bg && (fill === 'center' || fill === 'scale') ? 'center' : '';
    body.backgroundSize = bg && fill === 'scale' ? 'cover' : '';
    for (const [bit, side] of [[1, 'top'], [2, 'right'], [4, 'bottom'], [8, 'left']])
      parts.content.classList.toggle(`vx-margin-${side}`, (d.margins & bit) !== 0);

    const maximized = d.policy !== 0 && d.maximized === 1;
    el.classList.toggle('vx-maximized', maximized);
    el.dataset.resize = POLICIES[d.policy];
    parts.max.hidden = d.policy === 0;
    parts.max.setAttribute('aria-pressed', String(maximized));
    parts.max.setAttribute('aria-label', maximized ? 'Restore' : 'Maximize');
    parts.max.title = maximized ? 'Restore' : 'Maximize';

    // Size of the body and place of the window: raster values in cells.
    const g = d.geometry;
    const raster = common.raster;
    const len = (v, inCells, axis) => (inCells ? `calc(${v} * var(--vx-cell-${axis}))` : `${v}px`);
    body.width = g && g.width > 0 ? len(g.width, raster & 2, 'w') : '';
    body.minHeight = g && g.height > 0 ? len(g.height, raster & 2, 'h') : '';
    const placed = g && (g.x > 0 || g.y > 0);
    el.classList.toggle('vx-placed', !!placed);
    el.style.setProperty('--vx-dialog-x', placed ? len(Math.max(0, g.x), raster & 1, 'w') : '0px');
    el.style.setProperty('--vx-dialog-y', placed ? len(Math.max(0, g.y), raster & 1, 'h') : '0px');
    renderKeys(view, obj);
  },

  // The focus target when the dialog itself has the focus.
  focusTarget(obj) {
    return obj.el;
  },

  // Response items of what the user changed; keyEvent: { key, mods } of a
  // key that ends the DO, mouse: { button, clicks } of a mouse action.
  response(view, obj, { focus, keyEvent, mouse } = {}) {
    const items = [];
    if (focus !== undefined) items.push([DialogResponse.FOCUS, (w) => w.putString(focus)]);
    if (keyEvent) {
      items.push([DialogResponse.RULEKEY, (w) => w.putVarint(keyEvent.key)]);
      items.push([DialogResponse.MODKEYS, (w) => w.putVarint(keyEvent.mods)]);
    }
    if (mouse) {
      items.push([DialogResponse.MOUSEBUTTON, (w) => w.putVarint(mouse.button)]);
      items.push([DialogResponse.CLICKCOUNT, (w) => w.putVarint(mouse.clicks)]);
    }
    if (obj.data.maximizedChanged) items.push([DialogResponse.MAXIMIZED, (w) => w.putVarint(obj.data.maximized)]);
    return items;
  },

  responded(obj) {
    obj.data.maximizedChanged = false;
  },
};

registerClass('Dialog', Dialog);

export default Dialog;
