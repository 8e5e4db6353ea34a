// The EditText UI class: a native <input> (type=password for a password
// field) or, for a multi-line field, a <textarea>.
//
// Class items:
//   56 u(multiline)      58 u(line wrap: 0 none, 1 soft, 2 hard; + 4 wrap
//                        at any character)
//   57 u(not editable)   59 u(maxchars)     60 str(text)
//   61 u(password)
//   62 u(fit bits) [u(width) when bit 1] [u(height) when bit 2]
//   63 u(type-ahead rule) [u(delay) u(minimum characters) when not 0]
//   64 u(autotab)        27 u(drag mode)  28 s(drop rule)  29 s(global drop rule)
// Response items: 3 str(text) when the user changed it; 5 u(caret offset
// in UTF-16 units, as JavaScript counts string indexes) when the user
// changed the text or moved the caret.
//
// The text of a password field lives only in its <input>: it is written
// there when the item is applied and read from there when it is sent,
// never kept anywhere else.

import { registerClass } from './vx-korvan-classes.js';
import {
  dragItems, nextId, scheduleTypeAhead, showControlState, str, takeLabel, typeAhead, u,
} from './vx-korvan-control.js';

export const EditItem = Object.freeze({
  MULTILINE: 56, WRAP: 58, NOT_EDITABLE: 57, MAXCHARS: 59, TEXT: 60, PASSWORD: 61, FIT: 62,
  TYPEAHEAD: 63, AUTOTAB: 64, DRAG: 27, DROPRULE: 28, GLOBALDROPRULE: 29,
});
export const EditResponse = Object.freeze({ TEXT: 3, CARET: 5 });

function fit(r) {
  const bits = r.getVarint();
  return { bits, width: bits & 1 ? r.getVarint() : 0, height: bits & 2 ? r.getVarint() : 0 };
}

export const editItems = Object.freeze({
  56: u, 58: u, 57: u, 59: u, 60: str, 61: u, 62: fit, 63: typeAhead, 64: u, ...dragItems,
});

// A single-line field keeps only the first line of a text.
const firstLine = (text) => {
  const i = text.indexOf('\n');
  return i < 0 ? text : text.slice(0, i).replace(/\r$/, '');
};

// The caret: where the selection ends that the user made last.
function caretOf(field) {
  try {
    return field.selectionDirection === 'backward' ? field.selectionStart : field.selectionEnd;
  } catch {
    return 0;
  }
}

const CARET_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);

function makeField(doc, multiline, id) {
  const f = doc.createElement(multiline ? 'textarea' : 'input');
  if (!multiline) f.type = 'text';
  f.id = id;
  f.className = 'vx-edit-field';
  f.autocomplete = 'off';
  f.spellcheck = multiline;
  return f;
}

const EditText = {
  name: 'EditText',
  items: editItems,

  create(view, obj) {
    const doc = view.doc;
    const el = doc.createElement('div');
    el.className = 'vx-ctl vx-edit';
    obj.data = {
      multiline: 0, wrap: 0, notEditable: 0, maxchars: 0, password: 0, fit: { bits: 0, width: 0, height: 0 },
      typeAhead: { rule: 0, delay: 0, minChars: 0 }, autotab: 0, drag: 0, droprule: 0, globaldroprule: 0,
      // What the server has not heard of: the text was edited, the caret
      // was moved.
      edited: false, moved: false,
    };
    obj.parts = { field: null };
    el.append(EditText.build(view, obj, false));
    return { el };
  },

  // Makes the field: an <input> or a <textarea>, taking over the text and
  // the focus of the one it replaces.
  build(view, obj, multiline) {
    const doc = view.doc;
    const old = obj.parts.field;
    const field = makeField(doc, multiline, old?.id ?? nextId());
    const listen = (type, fn) => field.addEventListener(type, fn);
    listen('input', () => {
      obj.data.edited = true;
      obj.data.moved = true;
      EditText.typed(view, obj);
    });
    // The caret moved by the user's hand: keys that move it, the pointer
    // (not the focus alone, nor the selection events that setting a text
    // raises).
    listen('keyup', (ev) => { if (CARET_KEYS.has(ev.key)) obj.data.moved = true; });
    listen('pointerup', () => { obj.data.moved = true; });
    listen('change', () => view.changed(obj));
    if (old) {
      field.value = multiline ? old.value : firstLine(old.value);
      const focused = doc.activeElement === old;
      old.replaceWith(field);
      if (focused) field.focus();
    }
    obj.parts.field = field;
    return field;
  },

  apply(view, obj, code, v) {
    const d = obj.data;
    switch (code) {
      case EditItem.MULTILINE: {
        d.multiline = v;
        const isArea = obj.parts.field.tagName === 'TEXTAREA';
        if (isArea !== (v !== 0)) EditText.build(view, obj, v !== 0);
        break;
      }
      case EditItem.WRAP: d.wrap = v; break;
      case EditItem.NOT_EDITABLE: d.notEditable = v; break;
      case EditItem.MAXCHARS: d.maxchars = v; break;
      case EditItem.TEXT: {
        // Straight into the field; the server's text replaces the user's.
        const f = obj.parts.field;
        f.value = d.multiline ? v.replace(/\r\n/g, '\n') : firstLine(v);
        try {
          f.setSelectionRange(0, 0);
        } catch {
          // a field type without selection
        }
        d.edited = false;
        d.moved = false;
        break;
      }
      case EditItem.PASSWORD: d.password = v; break;
      case EditItem.FIT: d.fit = v; break;
      case EditItem.TYPEAHEAD: d.typeAhead = v; break;
      case EditItem.AUTOTAB: d.autotab = v; break;
      case EditItem.DRAG: d.drag = v; break;
      case EditItem.DROPRULE: d.droprule = v; break;
      case EditItem.GLOBALDROPRULE: d.globaldroprule = v; break;
      default: return false;
    }
    return true;
  },

  render(view, obj) {
    const { el, data: d } = obj;
    const field = obj.parts.field;
    if (field.tagName === 'INPUT') {
      const type = d.password ? 'password' : 'text';
      if (field.type !== type) field.type = type;
      // Nothing the user types here is kept by the browser either.
      field.autocomplete = 'off';
    } else {
      // 0 none: long lines scroll; 1 soft, 2 hard: they wrap.
      field.wrap = d.wrap & 3 ? (d.wrap & 3) === 2 ? 'hard' : 'soft' : 'off';
      field.classList.toggle('vx-wrap-char', (d.wrap & 4) !== 0);
      field.classList.toggle('vx-nowrap', (d.wrap & 3) === 0);
    }
    field.readOnly = d.notEditable !== 0;
    if (d.maxchars > 0) field.maxLength = d.maxchars;
    else field.removeAttribute('maxlength');
    el.classList.toggle('vx-multiline', field.tagName === 'TEXTAREA');
    el.classList.toggle('vx-readonly', d.notEditable !== 0);
    // A field that cannot be edited does not take the focus by Tab.
    showControlState(obj, field, { tabbable: d.notEditable === 0 });
    takeLabel(obj);
  },

  // After a keystroke: autotab moves on when the field is full, and the
  // type-ahead rule ends the DO once the user paused.
  typed(view, obj) {
    const d = obj.data;
    const field = obj.parts.field;
    if (d.autotab && d.maxchars > 0 && field.tagName === 'INPUT' && field.value.length >= d.maxchars
      && field.selectionEnd === field.value.length) {
      view.focusNext?.(field);
    }
    scheduleTypeAhead(view, obj, field, d.typeAhead);
  },

  destroy(view, obj) {
    clearTimeout(obj.typeAheadTimer);
  },

  labelTarget(obj) {
    return obj.parts.field;
  },

  focusTarget(obj) {
    return obj.parts.field;
  },

  response(view, obj) {
    const d = obj.data;
    const field = obj.parts.field;
    const items = [];
    if (d.edited) items.push([EditResponse.TEXT, (w) => w.putString(field.value)]);
    if (d.edited || d.moved) {
      const caret = caretOf(field);
      items.push([EditResponse.CARET, (w) => w.putVarint(caret)]);
    }
    return items;
  },

  responded(obj) {
    obj.data.edited = false;
    obj.data.moved = false;
  },
};

registerClass('EditText', EditText);

export default EditText;
