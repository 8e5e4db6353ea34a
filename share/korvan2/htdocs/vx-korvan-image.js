// The Image UI class: an <img> whose address passes the URL allow-list
// (http, https, relative addresses, data:image), scaled into its box. Its
// text alternative is the tool help, else the help text. An image with a
// rule is a button: a click, Enter or Space ends the DO with the image as
// the event object.
//
// Class items:
//   22 str(url)          97 s(width) s(height) of the picture
// No response items of its own.

import { registerClass } from './vx-korvan-classes.js';
import { safeUrl } from './vx-korvan-common.js';
import { act, pointerTracker, s, showControlState, str } from './vx-korvan-control.js';

export const ImageItem = Object.freeze({ URL: 22, SIZE: 97 });

export const imageItems = Object.freeze({ 22: str, 97: (r) => ({ width: s(r), height: s(r) }) });

const Image = {
  name: 'Image',
  items: imageItems,

  create(view, obj) {
    const doc = view.doc;
    const el = doc.createElement('div');
    el.className = 'vx-ctl vx-image';
    const img = doc.createElement('img');
    img.alt = '';
    img.decoding = 'async';
    img.referrerPolicy = 'no-referrer';
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'vx-image-button';
    el.append(img);
    obj.data = { url: '', size: { width: 0, height: 0 } };
    obj.parts = { img, button };
    const pointer = pointerTracker(button);
    button.addEventListener('click', (ev) => act(view, obj, { mouse: pointer.take(ev.detail) }));
    return { el };
  },

  apply(view, obj, code, v) {
    switch (code) {
      case ImageItem.URL: obj.data.url = v; break;
      case ImageItem.SIZE: obj.data.size = v; break;
      default: return false;
    }
    return true;
  },

  render(view, obj) {
    const { el, data: d, parts: { img, button } } = obj;
    const url = safeUrl(d.url, { base: view.app.baseurl, image: true, doc: view.doc });
    if (url) {
      if (img.getAttribute('src') !== url) img.src = url;
    } else img.removeAttribute('src');
    img.hidden = !url;
    const { width, height } = d.size;
    if (width > 0 && height > 0) {
      img.width = width;
      img.height = height;
    } else {
      img.removeAttribute('width');
      img.removeAttribute('height');
    }
    img.alt = obj.common.toolhelp || obj.common.help || '';
    const clickable = obj.common.rule !== 0;
    if (clickable && img.parentNode !== button) {
      button.append(img);
      el.append(button);
    } else if (!clickable && img.parentNode !== el) {
      el.append(img);
      button.remove();
    }
    if (clickable) {
      if (!img.alt) button.setAttribute('aria-label', 'Image');
      else button.removeAttribute('aria-label');
      showControlState(obj, button);
    }
  },

  focusTarget(obj) {
    return obj.parts.button.isConnected ? obj.parts.button : obj.el;
  },

  usesEnter(obj) {
    return obj.common.rule !== 0;
  },
};

registerClass('Image', Image);

export default Image;
