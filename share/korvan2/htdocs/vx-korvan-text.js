// The StaticText and Separator UI classes.
//
// StaticText: text, put in as text. When the object that follows it is a
// control without text of its own (an entry field, a choice, a progress
// bar), the StaticText is that control's <label>.
//   45 str(text)         47 u(alignment: 0 left, 1 center, 2 right)
// Separator: a line across the longer side of its box (role separator);
// common items only.

import { registerClass } from './vx-korvan-classes.js';
import { isSensitive, str, u } from './vx-korvan-control.js';

export const TextItem = Object.freeze({ TEXT: 45, ALIGN: 47 });
const ALIGN = ['left', 'center', 'right'];

export const staticTextItems = Object.freeze({ 45: str, 47: u });

export const StaticText = {
  name: 'StaticText',
  items: staticTextItems,

  create(view, obj) {
    const el = view.doc.createElement('label');
    el.className = 'vx-ctl vx-static';
    obj.data = { text: '', align: 0 };
    return { el };
  },

  apply(view, obj, code, v) {
    switch (code) {
      case TextItem.TEXT: obj.data.text = v; break;
      case TextItem.ALIGN: obj.data.align = v; break;
      default: return false;
    }
    return true;
  },

  render(view, obj) {
    const { el, data: d } = obj;
    el.textContent = d.text;
    el.style.textAlign = ALIGN[d.align] ?? '';
    el.style.justifyContent = ['flex-start', 'center', 'flex-end'][d.align] ?? '';
    el.dataset.align = ALIGN[d.align] ?? 'left';
    el.classList.toggle('vx-insensitive', !isSensitive(obj));
    const sibs = obj.parent?.children ?? [];
    StaticText.labels(obj, sibs[sibs.indexOf(obj) + 1]);
  },

  // Makes obj the label of next when next is a control it can name.
  labels(obj, next) {
    const target = next?.impl.labelTarget?.(next);
    if (target) obj.el.htmlFor = target.id;
    else obj.el.removeAttribute('for');
  },
};

// A box taller than it is wide holds a vertical line; sizes in raster
// units count cells of about 8 by 28 pixels.
function isVertical(geometry, raster) {
  if (!geometry) return false;
  let w;
  let h;
  if ('width' in geometry) ({ width: w, height: h } = geometry);
  else {
    w = geometry.xauto === 0 ? 0 : geometry.q;
    h = geometry.yauto === 0 ? 0 : geometry.t;
  }
  const [cw, ch] = raster & 2 ? [8, 28] : [1, 1];
  return w > 0 && h * ch > w * cw;
}

export const Separator = {
  name: 'Separator',
  items: Object.freeze({}),

  create(view, obj) {
    const el = view.doc.createElement('div');
    el.className = 'vx-ctl vx-separator';
    el.setAttribute('role', 'separator');
    return { el };
  },

  render(view, obj) {
    const vertical = isVertical(obj.common.geometry, obj.common.raster);
    obj.el.setAttribute('aria-orientation', vertical ? 'vertical' : 'horizontal');
    obj.el.classList.toggle('vx-vertical', vertical);
  },
};

registerClass('StaticText', StaticText);
registerClass('Separator', Separator);
