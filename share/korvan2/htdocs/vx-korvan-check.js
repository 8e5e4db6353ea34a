// The CheckBox and RadioButton UI classes: a native <input type=checkbox>
// or <input type=radio> with its <label>. The radio buttons of one parent
// form one group (one name, so that the browser moves between them with the
// arrow keys and Tab stops once in the group).
//
// Class items:
//   46 u(text position: 0 right of the box, 1 left)
//   49 str(group)        RadioButton, first draw: the group's name
//   45 str(text)         48 u(active)
// Response items: 4 u(active), when the user changed it. With a rule, a
// change ends the DO with the control as the event object.

import { registerClass } from './vx-korvan-classes.js';
import { act, nextId, pointerTracker, showControlState, str, u } from './vx-korvan-control.js';

export const CheckItem = Object.freeze({ TEXTPOS: 46, GROUP: 49, TEXT: 45, ACTIVE: 48 });
export const CheckResponse = Object.freeze({ ACTIVE: 4 });

export const checkItems = Object.freeze({ 46: u, 45: str, 48: u });
export const radioItems = Object.freeze({ 46: u, 49: str, 45: str, 48: u });

function makeClass(name, type, items) {
  return {
    name,
    items,

    create(view, obj) {
      const doc = view.doc;
      const el = doc.createElement('div');
      el.className = `vx-ctl vx-check vx-${type}`;
      const input = doc.createElement('input');
      input.type = type;
      input.id = nextId();
      const label = doc.createElement('label');
      label.htmlFor = input.id;
      label.className = 'vx-check-text';
      el.append(input, label);
      // known: the state the server has.
      obj.data = { textpos: 0, group: '', text: '', known: false };
      obj.parts = { input, label };
      const pointer = pointerTracker(el);
      input.addEventListener('change', () => act(view, obj, { mouse: pointer.take(1) }));
      return { el };
    },

    apply(view, obj, code, v) {
      const d = obj.data;
      switch (code) {
        case CheckItem.TEXTPOS: d.textpos = v; break;
        case CheckItem.GROUP: d.group = v; break;
        case CheckItem.TEXT: d.text = v; break;
        case CheckItem.ACTIVE: d.known = v !== 0; obj.parts.input.checked = d.known; break;
        default: return false;
      }
      return true;
    },

    render(view, obj) {
      const { el, data: d, parts } = obj;
      parts.label.textContent = d.text;
      el.classList.toggle('vx-text-left', d.textpos === 1);
      if (type === 'radio') {
        // A group is named per dialog; radio buttons whose group the server
        // did not name stay in a group of their own.
        const group = d.group || `self-${parts.input.id}`;
        parts.input.name = `vx-group-${obj.dialogId}-${group}`;
      }
      // A box without text is named by its tool help.
      if (!d.text && obj.common.toolhelp) parts.input.setAttribute('aria-label', obj.common.toolhelp);
      else parts.input.removeAttribute('aria-label');
      showControlState(obj, parts.input);
    },

    focusTarget(obj) {
      return obj.parts.input;
    },

    response(view, obj) {
      const on = obj.parts.input.checked;
      return on === obj.data.known ? [] : [[CheckResponse.ACTIVE, (w) => w.putVarint(on ? 1 : 0)]];
    },

    responded(obj) {
      obj.data.known = obj.parts.input.checked;
    },
  };
}

export const CheckBox = makeClass('CheckBox', 'checkbox', checkItems);
export const RadioButton = makeClass('RadioButton', 'radio', radioItems);

registerClass('CheckBox', CheckBox);
registerClass('RadioButton', RadioButton);
