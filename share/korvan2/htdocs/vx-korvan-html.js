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
    return `${head}<style>body{margin:8px;font:14px/1.45 system-ui,sans-serif;color-scheme:light dark}`
      + `pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;font:inherit}</style><pre>${escapeHtml(content)}</pre>`;
  }
  return `${head}<style>:root{color-scheme:light dark}body{margin:8px;font:14px/1.45 system-ui,sans-serif}</style>${content}`;
}

const HtmlView = {
  name: 'HtmlView',
  items: htmlItems,

  create(view, obj) {
    const doc = view.doc;
    const el = doc.createElement('div');
    el.className = 'vx-ctl vx-html';
    const frame = doc.createElement('iframe');
    // Set before anything is loaded: an empty sandbox allows nothing.
    frame.setAttribute('sandbox', '');
    frame.referrerPolicy = 'no-referrer';
    frame.loading = 'lazy';
    el.append(frame);
    obj.data = { content: null, url: null, drag: 0, droprule: 0, globaldroprule: 0, shown: '' };
    obj.parts = { frame };
    return { el };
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
    const { data: d, parts: { frame } } = obj;
    frame.title = obj.common.toolhelp || obj.common.help || 'Content';
    frame.setAttribute('sandbox', '');
    let shown;
    if (d.url !== null) {
      const url = safeUrl(d.url, { base: view.app.baseurl, doc: view.doc });
      if (!url && d.url) console.warn('vx-korvan: HtmlView address refused:', d.url);
      shown = `url:${url ?? ''}`;
      if (shown !== d.shown) {
        // srcdoc would win over src.
        frame.removeAttribute('srcdoc');
        if (url) frame.src = url;
        else {
          frame.removeAttribute('src');
          frame.srcdoc = '';
        }
      }
    } else {
      const html = d.content ? htmlDocument(d.content) : '';
      shown = `doc:${html}`;
      if (shown !== d.shown) {
        frame.removeAttribute('src');
        frame.srcdoc = html;
      }
    }
    d.shown = shown;
  },

  focusTarget(obj) {
    return obj.parts.frame;
  },
};

registerClass('HtmlView', HtmlView);

export default HtmlView;
