// The ComboBox and PopText UI classes: choices from a list of lines.
//
// ComboBox: an editable one is a text <input> with a <datalist> of the
// lines (the browser's combobox: type, or pick with the arrow keys); one
// that is not editable is a <select> of the lines (its text, when it is not
// one of them, comes first).
//   94 u(n) then n x str(line)       the list
//   95 u(box width) u(box height)    57 u(not editable)
//   59 u(maxchars)                   60 str(text)
//   47 u(alignment)                  96 u(open)
//   63 u(type-ahead rule) [u(delay) u(minimum characters) when not 0]
//   27 u(drag mode)  28 s(drop rule)  29 s(global drop rule)
// Response items: 3 str(text), when the user changed it.
//
// PopText: a <select> of the lines.
//   60 u(n) then n x str(line)       71 u(active line, 1-based, 0 none)
//   95 u(box width) u(box height)
// Response items: 6 u(active line), when the user changed it.
//
// With a rule, choosing a line ends the DO with the control as the event
// object (in an editable ComboBox: picking a line of its list, not typing).

import { registerClass } from './vx-korvan-classes.js';
import {
  act, countedStrings, dragItems, nextId, scheduleTypeAhead, showControlState, str, takeLabel, typeAhead, u,
} from './vx-korvan-control.js';

export const ComboItem = Object.freeze({
  LIST: 94, BOX: 95, NOT_EDITABLE: 57, MAXCHARS: 59, TEXT: 60, ALIGN: 47, OPEN: 96, TYPEAHEAD: 63,
  DRAG: 27, DROPRULE: 28, GLOBALDROPRULE: 29,
});
export const ComboResponse = Object.freeze({ TEXT: 3 });

export const PopItem = Object.freeze({ LINES: 60, ACTIVE: 71, BOX: 95 });
export const PopResponse = Object.freeze({ ACTIVE: 6 });

const box = (r) => ({ width: u(r), height: u(r) });
const ALIGN = ['left', 'center', 'right'];

export const comboItems = Object.freeze({
  94: countedStrings, 95: box, 57: u, 59: u, 60: str, 47: u, 96: u, 63: typeAhead, ...dragItems,
});

export const popItems = Object.freeze({ 60: countedStrings, 71: u, 95: box });

// Puts the lines into a <select> or <datalist> as options, as text.
function fillOptions(doc, parent, lines) {
  parent.replaceChildren(...lines.map((line) => {
    const o = doc.createElement('option');
    o.value = line;
    o.textContent = line;
    return o;
  }));
}

export const ComboBox = {
  name: 'ComboBox',
  items: comboItems,

  create(view, obj) {
    const doc = view.doc;
    const el = doc.createElement('div');
    el.className = 'vx-ctl vx-combo';
    const input = doc.createElement('input');
    input.type = 'text';
    input.id = nextId();
    input.autocomplete = 'off';
    const list = doc.createElement('datalist');
    list.id = nextId();
    input.setAttribute('list', list.id);
    const select = doc.createElement('select');
    select.id = input.id;
    el.append(input, list);
    obj.data = {
      lines: [], box: { width: 0, height: 0 }, notEditable: 0, maxchars: 0, text: '', align: 0, open: 0,
      typeAhead: { rule: 0, delay: 0, minChars: 0 }, drag: 0, droprule: 0, globaldroprule: 0,
      known: '', shownLines: null, editable: true, fresh: false,
    };
    obj.parts = { input, list, select };
    // Picking a line of the list is the choice that may end the DO; typed
    // text goes to the server with the next answer or, when the field is
    // left, as a changed value.
    input.addEventListener('input', (ev) => {
      if (!ev.inputType || ev.inputType === 'insertReplacementText') act(view, obj);
      else scheduleTypeAhead(view, obj, input, obj.data.typeAhead);
    });
    input.addEventListener('change', () => view.changed(obj));
    select.addEventListener('change', () => act(view, obj));
    return { el };
  },

  apply(view, obj, code, v) {
    const d = obj.data;
    switch (code) {
      case ComboItem.LIST: d.lines = v; break;
      case ComboItem.BOX: d.box = v; break;
      case ComboItem.NOT_EDITABLE: d.notEditable = v; break;
      case ComboItem.MAXCHARS: d.maxchars = v; break;
      // The server's text replaces what the user typed.
      case ComboItem.TEXT: d.text = v; d.known = v; d.fresh = true; break;
      case ComboItem.ALIGN: d.align = v; break;
      case ComboItem.OPEN: d.open = v; break;
      case ComboItem.TYPEAHEAD: d.typeAhead = v; break;
      case ComboItem.DRAG: d.drag = v; break;
      case ComboItem.DROPRULE: d.droprule = v; break;
      case ComboItem.GLOBALDROPRULE: d.globaldroprule = v; break;
      default: return false;
    }
    return true;
  },

  render(view, obj) {
    const doc = view.doc;
    const { el, data: d, parts: { input, list, select } } = obj;
    const editable = !d.notEditable;
    const value = d.fresh ? d.text : ComboBox.value(obj);
    d.fresh = false;
    const field = editable ? input : select;
    if (d.editable !== editable) {
      const other = editable ? select : input;
      const focused = doc.activeElement === other;
      other.replaceWith(field);
      if (editable) el.append(list);
      else list.remove();
      d.editable = editable;
      d.shownLines = null;
      if (focused) field.focus();
    }
    if (editable) {
      if (d.shownLines !== d.lines) fillOptions(doc, list, d.lines);
      d.shownLines = d.lines;
      if (input.value !== value) input.value = value;
      if (d.maxchars > 0) input.maxLength = d.maxchars;
      else input.removeAttribute('maxlength');
      input.style.textAlign = ALIGN[d.align] ?? '';
    } else {
      // The text comes first when it is not a line of the list.
      const lines = d.lines.includes(value) || (value === '' && d.lines.length) ? d.lines : [value, ...d.lines];
      fillOptions(doc, select, lines);
      select.selectedIndex = lines.indexOf(value);
    }
    el.classList.toggle('vx-readonly', !editable);
    showControlState(obj, field);
    takeLabel(obj);
  },

  destroy(view, obj) {
    clearTimeout(obj.typeAheadTimer);
  },

  // The text the user sees.
  value(obj) {
    const { input, select } = obj.parts;
    if (obj.data.editable) return input.value;
    return select.selectedIndex >= 0 ? select.value : '';
  },

  labelTarget(obj) {
    return obj.data.editable ? obj.parts.input : obj.parts.select;
  },

  focusTarget(obj) {
    return ComboBox.labelTarget(obj);
  },

  response(view, obj) {
    const text = ComboBox.value(obj);
    return text === obj.data.known ? [] : [[ComboResponse.TEXT, (w) => w.putString(text)]];
  },

  responded(obj) {
    obj.data.known = ComboBox.value(obj);
    obj.data.text = obj.data.known;
  },
};

export const PopText = {
  name: 'PopText',
  items: popItems,

  create(view, obj) {
    const doc = view.doc;
    const el = doc.createElement('div');
    el.className = 'vx-ctl vx-poptext';
    const select = doc.createElement('select');
    select.id = nextId();
    el.append(select);
    obj.data = { lines: [], active: 0, box: { width: 0, height: 0 }, known: 0, shownLines: null };
    obj.parts = { select };
    select.addEventListener('change', () => act(view, obj));
    return { el };
  },

  apply(view, obj, code, v) {
    const d = obj.data;
    switch (code) {
      case PopItem.LINES: d.lines = v; break;
      case PopItem.ACTIVE: d.active = v; d.known = v; d.fresh = true; break;
      case PopItem.BOX: d.box = v; break;
      default: return false;
    }
    return true;
  },

  render(view, obj) {
    const { data: d, parts: { select } } = obj;
    const current = select.selectedIndex + 1;
    if (d.shownLines !== d.lines) {
      fillOptions(view.doc, select, d.lines);
      d.shownLines = d.lines;
    }
    const active = d.fresh ? d.active : current;
    d.fresh = false;
    // 0: no line is chosen.
    select.selectedIndex = active >= 1 && active <= d.lines.length ? active - 1 : -1;
    showControlState(obj, select);
    takeLabel(obj);
  },

  labelTarget(obj) {
    return obj.parts.select;
  },

  focusTarget(obj) {
    return obj.parts.select;
  },

  response(view, obj) {
    const line = obj.parts.select.selectedIndex + 1;
    return line === obj.data.known ? [] : [[PopResponse.ACTIVE, (w) => w.putVarint(line)]];
  },

  responded(obj) {
    obj.data.known = obj.parts.select.selectedIndex + 1;
    obj.data.active = obj.data.known;
  },
};

registerClass('ComboBox', ComboBox);
registerClass('PopText', PopText);
