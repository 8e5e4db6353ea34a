// The ProgressBar UI class: a native <progress>. The server sends the
// percentage as a text ("33.333%"); the bar shows it as its value and
// screen readers hear the text itself. Without a percentage the bar is
// indeterminate. The application's text (with the percentage in place of
// its placeholders) is shown beside the bar and names it; without one, a
// StaticText before the bar names it.
//
// Class items:
//   86 u(orientation: 0 horizontal, 1 vertical)
//   89 str(percentage text; empty while indeterminate)
//   45 str(text)
// No response items.

import { registerClass } from './vx-korvan-classes.js';
import { isSensitive, nextId, str, takeLabel, u } from './vx-korvan-control.js';

export const ProgressItem = Object.freeze({ ORIENTATION: 86, PERCENT: 89, TEXT: 45 });

export const progressItems = Object.freeze({ 86: u, 89: str, 45: str });

// The value of a percentage text, 0 to 100, or null for none.
export function percentValue(text) {
  const m = /^\s*(-?\d+(?:\.\d*)?(?:e[+-]?\d+)?)\s*%\s*$/i.exec(text ?? '');
  if (!m) return null;
  const v = Number(m[1]);
  return Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : null;
}

const ProgressBar = {
  name: 'ProgressBar',
  items: progressItems,

  create(view, obj) {
    const doc = view.doc;
    const el = doc.createElement('div');
    el.className = 'vx-ctl vx-progress';
    const bar = doc.createElement('progress');
    bar.id = nextId();
    bar.max = 100;
    const text = doc.createElement('span');
    text.className = 'vx-progress-text';
    text.id = nextId();
    el.append(bar, text);
    obj.data = { orientation: 0, percent: '', text: '' };
    obj.parts = { bar, text };
    return { el };
  },

  apply(view, obj, code, v) {
    switch (code) {
      case ProgressItem.ORIENTATION: obj.data.orientation = v; break;
      case ProgressItem.PERCENT: obj.data.percent = v; break;
      case ProgressItem.TEXT: obj.data.text = v; break;
      default: return false;
    }
    return true;
  },

  render(view, obj) {
    const { el, data: d, parts: { bar, text } } = obj;
    const value = percentValue(d.percent);
    if (value === null) {
      bar.removeAttribute('value');
      bar.removeAttribute('aria-valuetext');
    } else {
      bar.value = value;
      bar.setAttribute('aria-valuetext', d.percent);
    }
    el.classList.toggle('vx-vertical', d.orientation !== 0);
    el.classList.toggle('vx-insensitive', !isSensitive(obj));
    text.textContent = d.text;
    text.hidden = !d.text;
    if (obj.common.toolhelp) bar.title = obj.common.toolhelp;
    else bar.removeAttribute('title');
    takeLabel(obj);
    // A label before the bar names it and the bar's text describes it;
    // without a label the text is its name.
    const labelled = bar.labels?.length > 0;
    if (d.text && !labelled) bar.setAttribute('aria-labelledby', text.id);
    else bar.removeAttribute('aria-labelledby');
    if (d.text && labelled) bar.setAttribute('aria-describedby', text.id);
    else bar.removeAttribute('aria-describedby');
  },

  labelTarget(obj) {
    return obj.parts.bar;
  },
};

registerClass('ProgressBar', ProgressBar);

export default ProgressBar;
