// What the control classes share: the value readers of their items, the
// state every focusable control shows the same way (sensitivity, tab stop,
// tool help), the label that a StaticText gives the control after it, and
// the way a user action ends the DO or reports a changed value.

import { CodecError } from './vx-korvan-codec.js';

export const u = (r) => r.getVarint();
export const s = (r) => r.getSigned();
export const str = (r) => r.getString();

// A counted list of strings: u(n), then n strings. Every string takes at
// least one byte, so a count past the end of the message is refused before
// anything is read.
export function countedStrings(r) {
  const at = r.offset;
  const n = r.getVarint();
  if (n > r.remaining) throw new CodecError(`${n} lines in ${r.remaining} bytes`, at);
  const lines = [];
  for (let i = 0; i < n; i++) lines.push(r.getString());
  return lines;
}

// The type-ahead item: u(rule), then u(delay) and u(minimum characters)
// when the rule is not 0.
export function typeAhead(r) {
  const rule = r.getVarint();
  return rule ? { rule, delay: r.getVarint(), minChars: r.getVarint() } : { rule: 0, delay: 0, minChars: 0 };
}

// Drag mode, drop rule and global drop rule: kept, not acted upon yet.
export const dragItems = Object.freeze({ 27: u, 28: s, 29: s });

let serial = 0;
// A page-wide unique element id for the inner element of a control (the
// control's own element carries the application's cssid).
export function nextId(prefix = 'vx-f') {
  serial += 1;
  return `${prefix}${serial}`;
}

// An object is sensitive when it and every object above it are.
export function isSensitive(obj) {
  for (let o = obj; o; o = o.parent) if (!o.common.sensitive) return false;
  return true;
}

export function dialogOf(view, obj) {
  return view.dialogs.get(obj.dialogId);
}

// Sensitivity, tab stop and tool help of the element that takes the focus.
// An object without tab stop can be clicked but is left out of Tab.
export function showControlState(obj, el, { tabbable = true } = {}) {
  const on = isSensitive(obj);
  if ('disabled' in el) el.disabled = !on;
  else el.setAttribute('aria-disabled', String(!on));
  if (tabbable && obj.common.tabstop) el.removeAttribute('tabindex');
  else el.tabIndex = -1;
  if (obj.common.toolhelp) el.title = obj.common.toolhelp;
  else el.removeAttribute('title');
}

// The StaticText right before obj among its siblings becomes the <label>
// of obj's labelTarget; called by the labelled classes when they render.
export function takeLabel(obj) {
  const sibs = obj.parent?.children ?? [];
  const prev = sibs[sibs.indexOf(obj) - 1];
  if (prev?.impl.labels) prev.impl.labels(prev, obj);
}

// A user action on obj: with a rule, it ends the DO of its dialog (the
// object is the event object and reports the rule); otherwise, or when no
// DO runs, the changed values go to the server as a CHANGED update (which
// the view holds back while a DO of the dialog runs, for its answer).
export function act(view, obj, { mouse } = {}) {
  const d = dialogOf(view, obj);
  const rule = obj.common.rule;
  if (d && rule && view.endDo(d, obj, { rule, mouse })) return true;
  view.changed(obj);
  return false;
}

// Tracks whether the last activation of el came from a pointer: the mouse
// button and click count the dialog reports with the event.
export function pointerTracker(el) {
  let pointer = null;
  el.addEventListener('pointerdown', (ev) => { pointer = { button: ev.button === 2 ? 3 : ev.button === 1 ? 2 : 1 }; });
  el.addEventListener('keydown', () => { pointer = null; });
  return {
    take(clicks = 1) {
      const p = pointer;
      pointer = null;
      return p ? { button: p.button, clicks: Math.max(1, Math.min(255, clicks | 0)) } : undefined;
    },
  };
}

// A text for an attribute value: at most max characters, no controls.
export function plainText(text, max = 512) {
  return String(text ?? '').replace(/[\u0000-\u001f\u007f]/g, ' ').slice(0, max);
}

// The type-ahead rule of a text field: once the user typed at least the
// minimum number of characters and then paused for the delay, the DO ends
// with the rule and the field as the event object.
export function scheduleTypeAhead(view, obj, field, ta) {
  clearTimeout(obj.typeAheadTimer);
  if (!(ta?.rule > 0) || field.value.length < Math.max(1, ta.minChars)) return;
  obj.typeAheadTimer = setTimeout(() => {
    const d = dialogOf(view, obj);
    if (d && view.doc.activeElement === field) view.endDo(d, obj, { rule: ta.rule });
  }, Math.max(50, ta.delay || 500));
}
