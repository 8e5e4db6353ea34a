// What every object shares: its common items kept as state, and the safe
// ways to put application values into the page. Texts go in as text only;
// colours, fonts and sizes through style properties after a check; URLs
// through an allow-list of schemes (http, https, addresses without scheme,
// and data:image).
//
// Geometry: values in raster units count in character cells of the
// dialog's font (custom properties --vx-cell-w and --vx-cell-h, set by the
// style sheet); other values are CSS pixels.

import { CommonItem } from './vx-korvan-records.js';

// The state of the common part as the items have set it; the defaults are
// what the server leaves unsent.
export function commonDefaults() {
  return {
    cssid: '',
    classes: [],
    font: null,
    raster: 3,
    geometry: null, // { xauto, p, q, yauto, r, t } or { width, height }
    border: 1,
    rule: 0,
    tabOnEnter: 1,
    visible: 1,
    sensitive: 1,
    depth: 0,
    hiddenPage: 0,
    tabstop: 1,
    bgcolor: '',
    fgcolor: '',
    focuscolor: '',
    rmbmask: 0,
    contextmenu: 0,
    help: '',
    toolhelp: '',
  };
}

// Applies one common item to the state; returns false for a code that is
// not a common one. A rename (item 2) is left to the caller, which knows
// the lookups by cssid.
export function applyCommonItem(st, code, v) {
  switch (code) {
    case CommonItem.CSSID: st.newCssid = v; break;
    case CommonItem.CLASS_REMOVE: st.classes = st.classes.filter((c) => !v.includes(c)); break;
    case CommonItem.CLASS_ADD: st.classes = [...st.classes.filter((c) => !v.includes(c)), ...v]; break;
    case CommonItem.FONT: st.font = v; break;
    case CommonItem.RASTER: st.raster = v; break;
    case CommonItem.GEOMETRY: st.geometry = v; break;
    case CommonItem.SIZE: st.geometry = v; break;
    case CommonItem.BORDER: st.border = v; break;
    case CommonItem.RULE: st.rule = v; break;
    case CommonItem.TAB_ON_ENTER: st.tabOnEnter = v; break;
    case CommonItem.VISIBLE: st.visible = v; break;
    // The first draw adds twice the number of insensitive containers above.
    case CommonItem.SENSITIVE: st.sensitive = v & 1; st.depth = v >>> 1; break;
    case CommonItem.HIDDEN_PAGE: st.hiddenPage = v; break;
    case CommonItem.TABSTOP: st.tabstop = v; break;
    case CommonItem.BGCOLOR: st.bgcolor = v; break;
    case CommonItem.FGCOLOR: st.fgcolor = v; break;
    case CommonItem.FOCUSCOLOR: st.focuscolor = v; break;
    case CommonItem.RMBMASK: st.rmbmask = v; break;
    case CommonItem.CONTEXTMENU: st.contextmenu = v; break;
    case CommonItem.HELP: st.help = v; break;
    case CommonItem.TOOLHELP: st.toolhelp = v; break;
    default: return false;
  }
  return true;
}

const supports = (prop, value) => {
  try {
    return globalThis.CSS?.supports?.(prop, value) ?? false;
  } catch {
    return false;
  }
};

// A colour that CSS takes as a colour, else '' (a colour property takes no
// url() or other value that could load anything).
export function safeColor(text) {
  if (typeof text !== 'string' || !text || text.length > 64 || /[;{}\\<>]/.test(text)) return '';
  return supports('color', text) ? text : '';
}

const GENERIC_FAMILIES = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui']);

// A font family list for style.fontFamily: the generic families as they
// are, any other name as a quoted string, followed by the client's font.
export function safeFontFamily(name) {
  if (typeof name !== 'string' || !name.trim()) return '';
  const family = name.trim().slice(0, 128);
  // The dialog font ("Dialog", "SansSerif") is the client's own font stack.
  if (family.toLowerCase() === 'sans-serif') return 'var(--vx-font)';
  if (GENERIC_FAMILIES.has(family.toLowerCase())) return family.toLowerCase();
  const quoted = `"${family.replace(/[\\"]/g, '\\$&').replace(/[\n\r\f]/g, ' ')}"`;
  return `${quoted}, var(--vx-font)`;
}

// A URL the page may load or open: http, https, an address without scheme
// (resolved against base, then against the page), and, where images are
// allowed, data:image. Returns the absolute address or null.
export function safeUrl(text, { base = '', image = false, doc = globalThis.document } = {}) {
  if (typeof text !== 'string') return null;
  const raw = text.trim();
  if (!raw) return null;
  if (/^data:/i.test(raw)) return image && /^data:image\/[a-z0-9.+-]+[;,]/i.test(raw) ? raw : null;
  let url;
  try {
    const page = doc?.baseURI ?? 'http://localhost/';
    url = new URL(raw, base ? new URL(base, page) : page);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

// url("...") for a style property, of an address safeUrl() accepted.
export function cssUrl(href) {
  return `url("${href.replace(/["\\\n\r]/g, (c) => encodeURIComponent(c))}")`;
}

// A length in raster cells or in pixels.
const length = (v, raster, axis) => (raster ? `calc(${v} * var(--vx-cell-${axis}))` : `${v}px`);

// Places el inside its parent from the geometry item: xauto 1 gives left
// and width, 0 left and right, -1 right and width (the same vertically).
// raster: bit 1 position in cells, bit 2 size in cells.
export function placeChild(el, geometry, raster) {
  const st = el.style;
  if (!geometry) return;
  const pos = (raster & 1) !== 0;
  const size = (raster & 2) !== 0;
  if ('width' in geometry) {
    st.width = length(geometry.width, size, 'w');
    st.height = length(geometry.height, size, 'h');
    return;
  }
  const { xauto, p, q, yauto, r, t } = geometry;
  st.position = 'absolute';
  st.left = xauto >= 0 ? length(p, pos, 'w') : '';
  st.right = xauto === 0 ? length(q, pos, 'w') : xauto < 0 ? length(p, pos, 'w') : '';
  st.width = xauto !== 0 ? length(q, size, 'w') : '';
  st.top = yauto >= 0 ? length(r, pos, 'h') : '';
  st.bottom = yauto === 0 ? length(t, pos, 'h') : yauto < 0 ? length(r, pos, 'h') : '';
  st.height = yauto !== 0 ? length(t, size, 'h') : '';
}

// The common state that every element shows the same way: its id, the
// application's CSS classes, font, colours, visibility, sensitivity and
// the tool help. sent: the application's classes last put on el.
export function applyCommonToElement(el, st, { sent = [] } = {}) {
  if (st.cssid) el.id = st.cssid;
  for (const c of sent) if (!st.classes.includes(c)) el.classList.remove(c);
  for (const c of st.classes) if (/^[^\s]+$/.test(c)) el.classList.add(c);
  const style = el.style;
  if (st.font) {
    style.fontFamily = safeFontFamily(st.font.family);
    style.fontSize = st.font.size > 0 && st.font.size < 200 ? `${st.font.size}px` : '';
    style.fontWeight = st.font.style & 1 ? 'bold' : '';
    style.fontStyle = st.font.style & 2 ? 'italic' : '';
  }
  style.backgroundColor = safeColor(st.bgcolor);
  style.color = safeColor(st.fgcolor);
  const focus = safeColor(st.focuscolor);
  if (focus) style.setProperty('--vx-focus', focus);
  else style.removeProperty('--vx-focus');
  el.hidden = !st.visible || !!st.hiddenPage;
  if (st.toolhelp) el.title = st.toolhelp;
  else el.removeAttribute('title');
  return [...st.classes];
}
