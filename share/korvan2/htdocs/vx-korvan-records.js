// The dialog records the server sends (5 to 16) decoded into plain objects,
// and the browser's dialog commands (2 to 9) encoded. No DOM: the view
// applies what is decoded here.
//
// Object data. A NEW OBJECT carries an object body:
//   [browser class number][cssid][items...][child entries][0]
// where a child entry is [1] followed by the child's body, and an item is
// [code (never 0 or 1)] followed by the values of that code. A CHANGED
// OBJECT carries items only, up to a 0. The values of an item depend on the
// class of the object (the common items 2 to 24 are shared by all classes),
// so the decoder needs the class of every object: NEW OBJECT names it by
// number, CHANGED OBJECT by the object's cssid, which the caller resolves
// through ctx.classOf(dialogId, cssid). A code that the class does not know
// cannot be skipped and throws a CodecError.

import { CodecError, Writer } from './vx-korvan-codec.js';
import { Cmd, Rec } from './vx-korvan-protocol.js';

const u = (r) => r.getVarint();
const s = (r) => r.getSigned();
const str = (r) => r.getString();
// Strings up to an empty one.
const strList = (r) => {
  const list = [];
  for (let t = r.getString(); t !== ''; t = r.getString()) list.push(t);
  return list;
};

// The common items of every object with a common part, in the order the
// server writes them.
export const CommonItem = Object.freeze({
  CSSID: 2,
  CLASS_REMOVE: 3,
  CLASS_ADD: 4,
  FONT: 5,
  RASTER: 6,
  GEOMETRY: 7,
  SIZE: 8,
  BORDER: 9,
  RULE: 10,
  TAB_ON_ENTER: 12,
  VISIBLE: 13,
  SENSITIVE: 14,
  HIDDEN_PAGE: 15,
  TABSTOP: 16,
  BGCOLOR: 17,
  FGCOLOR: 18,
  FOCUSCOLOR: 19,
  RMBMASK: 20,
  CONTEXTMENU: 21,
  HELP: 23,
  TOOLHELP: 24,
});

export const commonItems = Object.freeze({
  2: str,
  3: strList,
  4: strList,
  5: (r) => ({ family: str(r), size: u(r), style: u(r) }),
  6: u,
  // xauto, the two horizontal values, yauto, the two vertical ones.
  7: (r) => ({ xauto: s(r), p: s(r), q: s(r), yauto: s(r), r: s(r), t: s(r) }),
  8: (r) => ({ width: s(r), height: s(r) }),
  9: u,
  10: s,
  12: u,
  13: u,
  14: u,
  15: u,
  16: u,
  17: str,
  18: str,
  19: str,
  20: u,
  21: u,
  23: str,
  24: str,
});

// Reads one item of an object of class impl (its .items: code -> reader).
function readItem(r, impl, code) {
  const read = impl?.items?.[code] ?? commonItems[code];
  if (!read) throw new CodecError(`item ${code} is unknown to class ${impl?.name ?? '?'}`, r.offset);
  return read(r);
}

// Items up to the 0 that ends them; with children allowed, [1] entries are
// child bodies. Returns [items, children].
function readItems(r, impl, classes, allowChildren) {
  const items = [];
  const children = [];
  for (;;) {
    const at = r.offset;
    const code = r.getVarint();
    if (code === 0) return [items, children];
    if (code === 1) {
      if (!allowChildren) throw new CodecError('a child entry in a changed object', at);
      children.push(decodeObjectBody(r, classes));
      continue;
    }
    items.push([code, readItem(r, impl, code)]);
  }
}

// An object body with its children, nested. classes: the ClassRegistry.
export function decodeObjectBody(r, classes) {
  const at = r.offset;
  const classNumber = r.getVarint();
  const impl = classes.byNumber(classNumber);
  if (!impl) throw new CodecError(`object of unknown browser class ${classNumber}`, at);
  const cssid = r.getString();
  const [items, children] = readItems(r, impl, classes, true);
  return { classNumber, className: impl.name, cssid, items, children };
}

// APPLICATION STATE items, in the server's order.
export const AppItem = Object.freeze({
  POPUP_POSITION: 101,
  BASEURL: 102,
  HELPBASEURL: 103,
  WINDOW_FEATURE: 104,
  LAYOUT: 105,
  NOTIFYBUSY: 106,
  TYPEAHEAD: 107,
  BROWSER: 108,
  MESSAGE: 109,
  START: 110,
  ACTIVATE: 111,
  BEEP: 112,
  SOUND: 113,
});

const appItems = {
  101: (r, st) => { st.popupPosition = u(r); },
  102: (r, st) => { st.baseurl = str(r); },
  103: (r, st) => { st.helpbaseurl = str(r); },
  104: (r, st) => { (st.windowFeatures ??= []).push([str(r), str(r)]); },
  105: (r, st) => { st.layout = u(r); },
  106: (r, st) => { st.notifybusy = u(r); },
  107: (r, st) => { st.typeahead = u(r); },
  108: (r, st) => { st.browser = { url: str(r), target: str(r) }; },
  109: (r, st) => { st.message = str(r); },
  110: (r, st) => { st.start = { appId: str(r), target: str(r) }; },
  111: (r, st) => { st.activate = str(r); },
  112: (r, st) => { st.beep = true; },
  113: (r, st) => { st.sound = str(r); },
};

function decodeAppState(r) {
  const st = {};
  for (;;) {
    const at = r.offset;
    const code = r.getVarint();
    if (code === 0) return st;
    const read = appItems[code];
    if (!read) throw new CodecError(`unknown application state item ${code}`, at);
    read(r, st);
  }
}

// One record, after its code. ctx: { classes, classOf(dialogId, cssid) }.
// Returns { type: code, ...fields }.
export function decodeRecord(code, r, ctx) {
  switch (code) {
    case Rec.APPLICATION_STATE:
      return { type: code, state: decodeAppState(r) };
    case Rec.DIALOG:
      return { type: code, dialogId: u(r), font: { family: str(r), size: u(r), style: u(r) } };
    case Rec.NEW_OBJECT:
      return { type: code, dialogId: u(r), parent: str(r), body: decodeObjectBody(r, ctx.classes) };
    case Rec.CHANGED_OBJECT: {
      const dialogId = u(r);
      const at = r.offset;
      const cssid = str(r);
      const impl = ctx.classOf(dialogId, cssid);
      if (!impl) throw new CodecError(`changed object '${cssid}' of dialog ${dialogId} is unknown`, at);
      const [items] = readItems(r, impl, ctx.classes, false);
      return { type: code, dialogId, cssid, items };
    }
    case Rec.DELETED_OBJECT:
      return { type: code, dialogId: u(r), cssid: str(r) };
    case Rec.DO_END:
      return { type: code, dialogId: u(r) };
    case Rec.CLOSED_DIALOGS: {
      const ids = [];
      for (let id = u(r); id !== 0; id = u(r)) ids.push(id);
      return { type: code, ids };
    }
    case Rec.DRAW_SYNC:
      return { type: code, seq: u(r), dialogId: u(r) };
    case Rec.DO:
      return { type: code, seq: u(r), dialogId: u(r), focus: str(r) };
    case Rec.POPUP: {
      const rec = { type: code, seq: u(r), kind: s(r), defaultButton: s(r), title: str(r), text: str(r), escapeButton: s(r) };
      rec.buttons = strList(r);
      return rec;
    }
    case Rec.SYNC_REQUEST: {
      const rec = {
        type: code, seq: u(r), dialogId: u(r), rootId: u(r), cssid: str(r), tag: u(r),
        other: str(r), call: u(r), attribute: u(r), index: str(r),
      };
      if (rec.call === DlgCall.SET) {
        rec.ignoreErrors = u(r);
        const type = u(r);
        if (type === 1) rec.value = s(r);
        else if (type === 2) rec.value = str(r);
        else throw new CodecError(`SYNC REQUEST value of type ${type}`, r.offset);
      }
      return rec;
    }
    default:
      throw new CodecError(`record ${code} is not a dialog record`, r.offset);
  }
}

// The calls a SYNC REQUEST forwards.
export const DlgCall = Object.freeze({ SET: 6, GET: 7, DRAW: 9 });

// Update request tags (command 7).
export const Update = Object.freeze({ CHANGED: 1, DIALOG_DO: 2 });

// Response items of any object: its one-time rule.
export const RESPONSE_RULE = 2;

// Writes the items of an object: items is a list of [code, write(w)].
function putItems(w, items) {
  for (const [code, write] of items) {
    w.putVarint(code);
    write(w);
  }
  w.putVarint(0);
}

// The objects of a DO answer or a CHANGED update: [{ cssid, items }].
function putObjects(w, objects) {
  for (const { cssid, items } of objects) {
    if (!cssid) throw new RangeError('an object without cssid');
    w.putString(cssid);
    putItems(w, items);
  }
  w.putString('');
}

// Message encoders; each returns one complete message (ending in 0).
export const encode = {
  resync: () => new Writer(2).putVarint(Cmd.RESYNC).putVarint(0).finish(),
  synced: (seq) => new Writer(8).putVarint(Cmd.SYNCED).putVarint(seq).putVarint(0).finish(),
  // event1: the object that ends the DO; event2: a second object or ''.
  doAnswer: (seq, event1, event2, objects) => {
    const w = new Writer(64).putVarint(Cmd.DLG_DO).putVarint(seq).putString(event1).putString(event2 ?? '');
    putObjects(w, objects);
    return w.putVarint(0).finish();
  },
  popupBox: (seq, button) => new Writer(16).putVarint(Cmd.POPUP_BOX).putVarint(seq).putSigned(button).putVarint(0).finish(),
  redraw: (dialogId) => new Writer(8).putVarint(Cmd.REDRAW).putVarint(dialogId).putVarint(0).finish(),
  poll: (dialogId) => new Writer(8).putVarint(Cmd.DIALOG_POLL).putVarint(dialogId).putVarint(0).finish(),
  // Update requests, several in one message: [{ dialogId, tag, cssid,
  // objects }] (objects for CHANGED, cssid for DIALOG_DO).
  updates: (list) => {
    const w = new Writer(64);
    for (const { dialogId, tag, cssid = '', objects = [] } of list) {
      w.putVarint(Cmd.UPDATE_REQUEST).putVarint(dialogId);
      if (tag === Update.CHANGED) {
        w.putString('').putVarint(tag);
        putObjects(w, objects);
      } else {
        w.putString(cssid).putVarint(tag);
      }
    }
    return w.putVarint(0).finish();
  },
};
