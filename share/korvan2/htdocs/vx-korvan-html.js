// The HtmlView UI class: the application's HTML, or a web address, in a
// sandboxed <iframe>. The sandbox allows nothing: no scripts, no origin of
// its own (the content cannot reach the page or the session), no forms, no
// popups, no navigation of the page. Content goes in through srcdoc, below
// a content security policy that loads no scripts, frames or objects;
// plain text is escaped and shown as text. An address is loaded only when
// it is http or https.
//
// Class items:
//   60 u(plain text) str(content)
//   22 str(url)
//   27 u(drag mode)  28 s(drop rule)  29 s(global drop rule)
// No response items are sent.

import { registerClass } from './vx-korvan-classes.js';
import { safeUrl } from './vx-korvan-common.js';
import { dragItems, str, u } from './vx-korvan-control.js';

export const HtmlItem = Object.freeze({ CONTENT: 60, URL: 22, DRAG: 27, DROPRULE: 28, GLOBALDROPRULE: 29 });

export const htmlItems = Object.freeze({
  60: (r) => ({ plain: u(r), content: str(r) }),
  22: str,
  ...dragItems,
});

const POLICY = "default-src 'none'; img-src http: https: data:; style-src 'unsafe-inline' http: https:; "
  + 'font-src http: https: data:; media-src http: https:';

const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// The srcdoc document of a content.
export function htmlDocument({ plain, content }) {
  const head = `<!DOCTYPE html><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${POLICY}">`
    + '<meta name="referrer" content="no-referrer">';
  if (plain) {
    return `${head}<style>:root{color-scheme:light}body{margin:8px;font:14px/1.45 system-ui,sans-serif}`
      + `pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;font:inherit}</style><pre>${escapeHtml(content)}</pre>`;
  }
  return `${head}<style>:root{color-scheme:light}body{margin:8px;font:14px/1.45 system-ui,sans-serif}</style>${content}`;
}

const HtmlView = {
  name: 'HtmlView',
  items: htmlItems,

  create(view, obj) {
    const el = view.doc.createElement('div');
    el.className = 'vx-ctl vx-html';
    obj.data = { content: null, url: null, drag: 0, droprule: 0, globaldroprule: 0, shown: null };
    obj.parts = { frame: HtmlView.frame(view.doc, {}) };
    el.append(obj.parts.frame);
    return { el };
  },

  // A new frame for every content or address: its sandbox is in place
  // before it loads anything, and no frame is navigated from one to the
  // other.
  frame(doc, { src, srcdoc }) {
    const frame = doc.createElement('iframe');
    frame.setAttribute('sandbox', '');
    frame.referrerPolicy = 'no-referrer';
    if (src) frame.src = src;
    else frame.srcdoc = srcdoc ?? '';
    return frame;
  },

  apply(view, obj, code, v) {
    const d = obj.data;
    switch (code) {
      case HtmlItem.CONTENT: d.content = v; d.url = null; break;
      case HtmlItem.URL: d.url = v; d.content = null; break;
      case HtmlItem.DRAG: d.drag = v; break;
      case HtmlItem.DROPRULE: d.droprule = v; break;
      case HtmlItem.GLOBALDROPRULE: d.globaldroprule = v; break;
      default: return false;
    }
    return true;
  },

  render(view, obj) {
    const { data: d, parts } = obj;
    let load;
    if (d.url !== null) {
      const url = safeUrl(d.url, { base: view.app.baseurl, doc: view.doc });
      if (!url && d.url) console.warn('vx-korvan: HtmlView address refused:', d.url);
      load = url ? { src: url } : { srcdoc: '' };
    } else {
      load = { srcdoc: d.content ? htmlDocument(d.content) : '' };
    }
    const key = load.src !== undefined ? `src:${load.src}` : `doc:${load.srcdoc}`;
    if (key !== d.shown) {
      const frame = HtmlView.frame(view.doc, load);
      parts.frame.replaceWith(frame);
      parts.frame = frame;
      d.shown = key;
    }
    parts.frame.title = obj.common.toolhelp || obj.common.help || 'Content';
  },

  focusTarget(obj) {
    return obj.parts.frame;
  },
};

registerClass('HtmlView', HtmlView);

export default HtmlView;
